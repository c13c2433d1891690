/*
 * Wraps a file descriptor for one forward read of a named file or of standard input, and builds
 * three readers on it. read_at_most collects a small input up to one byte past its limit.
 * hash_input streams an input through SHA-256 in 1 MiB pieces with a progress line.
 * hash_document_input streams through the caller's buffer and starts read-ahead advice and
 * progress only once a full buffer has been read. Failures to open or read become Error: NotFound
 * for a missing file, Io otherwise.
 */
#include "talvenmar/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "talvenmar/report.hpp"

namespace talvenmar::people {
namespace {

// 1 MiB, the piece used for reading and hashing.
constexpr std::size_t PIECE_SIZE = 1 << 20;

Error read_error(const std::string& shown, int err) {
  return Error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
               "cannot read " + shown + ": " + os_error_text(err));
}

}  // namespace

InputFile::InputFile(std::string_view name) : name_(name) {
  // Standard input is fd 0 and is not owned, so the destructor leaves it open.
  if (name == "-") {
    fd_ = 0;
  } else {
    const std::string path(name);
    // An open interrupted by a signal is retried; any other failure throws.
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      // errno is saved first because building the shown name may change it.
      const int err = errno;
      throw read_error(shown(), err);
    }
    owned_ = true;
  }
}

InputFile::~InputFile() {
  if (owned_) ::close(fd_);
}

std::size_t InputFile::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    // A result of 0 means end of input and is returned like any other count; only EINTR loops.
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err != EINTR) throw read_error(shown(), err);
  }
}

std::optional<std::uint64_t> InputFile::size() const {
  struct stat st {};
  // An fstat failure, a pipe, a terminal or a device all give no size.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void InputFile::read_sequentially() const { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

std::string InputFile::shown() const {
  return name_ == "-" ? std::string("standard input") : debug_quote(name_);
}

std::string read_at_most(std::string_view name, std::size_t limit) {
  InputFile input(name);
  std::string text;
  // The buffer holds limit + 1 bytes, capped at PIECE_SIZE, and each read asks only for what is
  // left up to limit + 1. With a limit of 65536 the loop stops once the text reaches 65537 bytes.
  std::vector<char> piece(std::min(limit + 1, PIECE_SIZE));
  while (text.size() <= limit) {
    const std::size_t n = input.read(piece.data(), std::min(piece.size(), limit + 1 - text.size()));
    if (n == 0) break;
    text.append(piece.data(), n);
  }
  return text;
}

Digest hash_input(std::string_view name, std::string_view label) {
  InputFile input(name);
  Sha256 hasher;
  std::vector<char> piece(PIECE_SIZE);
  const std::optional<std::uint64_t> size = input.size();
  // Read-ahead advice goes only to inputs of unknown size or inputs larger than one piece.
  if (!size || *size > piece.size()) input.read_sequentially();
  Progress progress(std::string(label), size.value_or(0));
  std::uint64_t done = 0;
  while (const std::size_t n = input.read(piece.data(), piece.size())) {
    hasher.update(piece.data(), n);
    done += n;
    progress.advance(done);
  }
  return hasher.finish();
}

DocumentHashes hash_document_input(std::string_view name, std::string_view label,
                                   std::span<char> buffer) {
  InputFile input(name);
  DocumentHasher hasher;
  // An input that fits in the buffer costs no more than its reads.
  std::optional<Progress> progress;
  std::uint64_t done = 0;
  while (const std::size_t n = input.read(buffer.data(), buffer.size())) {
    hasher.update(buffer.data(), n);
    done += n;
    // Progress and advice start once the running total reaches the buffer size. With a 10 KiB
    // buffer and a 25 KiB input, progress appears after the first read and advances to 20 and then
    // 25 KiB.
    if (!progress && done >= buffer.size()) {
      input.read_sequentially();
      progress.emplace(std::string(label) + " " + input.shown(), input.size().value_or(0));
    }
    if (progress) progress->advance(done);
  }
  return hasher.finish();
}

}  // namespace talvenmar::people
