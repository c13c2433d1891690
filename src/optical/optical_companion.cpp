/*
 * Starts the optical helper as a child process joined by a Unix socket pair and exchanges
 * companion protocol messages with it. locate_optical_helper finds the executable beside the
 * program or under libexec. The constructor spawns it with its end of the socket as standard input
 * and output. call sends one request and unwraps the "ok" or "error" answer on behalf of
 * smallest_version, draw_png and read_symbols. The destructor closes the program's end, which ends
 * the helper's input, and then reaps the helper.
 */
#include "optical/optical_companion.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "optical/companion_protocol.hpp"

extern char** environ;

namespace talvenmar {
namespace {

const char* format_name(PictureFormat format) {
  switch (format) {
    case PictureFormat::Png:
      return "png";
    case PictureFormat::Jpeg:
      return "jpeg";
    case PictureFormat::Pgm:
      return "pgm";
  }
  // Reached only for a value outside the listed enumerators.
  return "png";
}

}  // namespace

std::string locate_optical_helper() {
  char self[4096];
  // readlink adds no terminator; one byte is left spare, and n gives the length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    throw Error("cannot find the optical helper " + std::string(OPTICAL_HELPER_NAME) +
                    ": the program's own path is unknown",
                {os_error_text(errno)});
  }
  std::string dir(self, static_cast<std::size_t>(n));
  // Cuts at the last slash, so "/usr/bin/prog" becomes "/usr/bin".
  dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  const std::string beside = dir + "/" + OPTICAL_HELPER_NAME;
  const std::string libexec = dir + "/../libexec/talvenmar-archive/" + OPTICAL_HELPER_NAME;
  // The first place that holds an executable file wins; else the first that
  // holds anything else (or cannot be looked at) is named.
  std::optional<std::string> unusable;
  // Missing places are skipped silently. Of the other problems, only the first one found is kept,
  // so a broken first place is the one named even when the second place is merely missing.
  for (const std::string& candidate : {beside, libexec}) {
    struct stat status {};
    if (stat(candidate.c_str(), &status) != 0) {
      if (errno != ENOENT && errno != ENOTDIR && !unusable) {
        unusable =
            "the optical helper " + candidate + " cannot be examined: " + os_error_text(errno);
      }
      continue;
    }
    if (S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (unusable) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    unusable = "the optical helper " + candidate + " is " +
               (S_ISREG(status.st_mode)
                    ? std::string("not executable (mode ") + mode + ")"
                    : std::string(file_kind(status.st_mode)) + ", not an executable file");
  }
  if (unusable) throw Error(*unusable);
  throw Error("the optical helper " + std::string(OPTICAL_HELPER_NAME) +
              " is missing: drawing and reading QR pictures needs it at " + beside + " or " +
              libexec);
}

OpticalCompanion::OpticalCompanion() : OpticalCompanion(locate_optical_helper()) {}

OpticalCompanion::OpticalCompanion(const std::string& path) : path_(path) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw Error("cannot start the optical helper " + path_, {os_error_text(errno)});
  }
  // A picture or a drawing then crosses in one piece where the system
  // allows (the size is capped at net.core.wmem_max): each call costs the two
  // processes one hand-over each way instead of one per buffer full, which
  // counts on a busy machine, where every hand-over waits for a processor.
  for (const int end : ends) {
    // Each end asks for 4 MiB. Because the result is not checked, a refusal simply leaves the
    // default buffer size.
    const int size = 4 << 20;
    setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper's standard input and output are its end; standard error is
  // shared. Every other descriptor of the program is close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  // dup2 onto 0 and 1 gives the helper copies without close-on-exec, while the socket pair's own
  // descriptors still close at exec.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  char* argv[] = {const_cast<char*>(OPTICAL_HELPER_NAME), nullptr};
  const int failed = posix_spawn(&pid_, path_.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the helper's end whether or not the spawn worked, so the helper's exit shows
  // up as end of stream on fd_.
  close(ends[1]);
  if (failed != 0) {
    close(ends[0]);
    throw Error("cannot start the optical helper " + path_, {os_error_text(failed)});
  }
  fd_ = ends[0];
}

OpticalCompanion::~OpticalCompanion() {
  // The helper ends when its input does.
  close(fd_);
  int status = 0;
  // Waits for the helper to exit, retrying whenever a signal interrupts the wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> OpticalCompanion::call(std::initializer_list<std::string_view> request) {
  std::optional<CompanionMessage> answer;
  try {
    write_message(fd_, std::span<const std::string_view>(request.begin(), request.size()));
    answer = read_message(fd_);
  } catch (const Error& error) {
    // Protocol and system errors are rewrapped so that they name the helper's path.
    throw error.wrapped("the optical helper " + path_ + " stopped answering");
  }
  if (!answer || answer->empty()) {
    throw Error("the optical helper " + path_ + " ended without answering");
  }
  // An "error" answer carrying exactly one message is raised as that message. Any other shape not
  // starting with "ok" is malformed. The leading "ok" is then dropped, leaving only the results.
  if ((*answer)[0] == "error" && answer->size() == 2) throw Error((*answer)[1]);
  if ((*answer)[0] != "ok") throw Error("the optical helper " + path_ + " gave a malformed answer");
  answer->erase(answer->begin());
  return std::move(*answer);
}

int OpticalCompanion::smallest_version(std::string_view text, QrLevel level) {
  // The level is sent as a one-letter C string.
  const char letter[] = {level_letter(level), '\0'};
  const auto answer = call({"version", letter, text});
  if (answer.size() != 1) throw Error("the optical helper gave a malformed answer");
  // An answer of 0 is what FramePainter treats as no version fitting the text.
  return std::stoi(answer[0]);
}

std::string OpticalCompanion::draw_png(std::string_view text, int version,
                                       const QrDrawOptions& options) {
  auto answer =
      call({"draw", std::string(text), std::to_string(version),
            std::string(1, level_letter(options.level)), std::to_string(options.module_pixels)});
  if (answer.size() != 1) throw Error("the optical helper gave a malformed answer");
  return std::move(answer[0]);
}

std::vector<std::string> OpticalCompanion::read_symbols(std::string_view picture,
                                                        PictureFormat format) {
  return call({"read", format_name(format), picture});
}

}  // namespace talvenmar
