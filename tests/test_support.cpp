/*
 * Gives the tests a way to run the program under test as a child process with chosen arguments,
 * environment, standard streams, resource limits and signals, and to collect its output, status
 * and memory peak. prepare builds everything the child needs before fork. exec_child then rewires
 * descriptors and limits and calls execve, while run_program pumps input and output through poll
 * until every pipe closes, then reaps. Session keeps a child running for a line-by-line dialogue.
 * The rest are file, tree and tool helpers for building and checking test fixtures, plus a local
 * HTTP server.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "test_paths.hpp"

// prepare copies the test process's own environment from here before applying the overrides.
extern char** environ;

namespace talvenmar::testing {
namespace fs = std::filesystem;

namespace {
const char* const INSTALL_DEPS = "scripts/install-deps";
}  // namespace

// Each tool pairs a path the build found, which may be empty, with a description and an install
// hint that why_missing puts in its message.
OutsideTool go_verifier() {
  return {TALVENMAR_TLOG_VERIFIER, "Go's sumdb verifier (tests/tlog_verifier), built by the build",
          std::string("apt-get install golang-go golang-golang-x-mod-dev (") + INSTALL_DEPS +
              "), then configure again"};
}
OutsideTool go_build() {
  return {TALVENMAR_GO_BUILD, "the Go compiler with golang.org/x/mod",
          std::string("apt-get install golang-go golang-golang-x-mod-dev (") + INSTALL_DEPS +
              "), then configure again"};
}
OutsideTool imagemagick_convert() {
  return {TALVENMAR_CONVERT, "ImageMagick's /usr/bin/convert",
          std::string("apt-get install imagemagick (") + INSTALL_DEPS + "), then configure again"};
}
OutsideTool zbarimg() {
  return {TALVENMAR_ZBARIMG, "zbarimg",
          std::string("apt-get install zbar-tools (") + INSTALL_DEPS + "), then configure again"};
}
OutsideTool chromium() {
  return {TALVENMAR_CHROMIUM, "Chromium",
          std::string("apt-get install chromium (") + INSTALL_DEPS + "), then configure again"};
}
OutsideTool optical_helper() {
  return {TALVENMAR_OPTICAL_HELPER, "the optical helper talvenmar-archive-optical",
          "apt-get install pkg-config libqrencode-dev libzxing-dev libpng-dev libjpeg62-turbo-dev, "
          "then configure with TALVENMAR_OPTICAL=ON"};
}

// Returns nothing when the tool can be run. An empty path means the build found nothing, and a
// path that is no longer executable is reported as gone. For example, the Go build's "/usr/bin/go
// build" is checked as "/usr/bin/go". A path without a space is checked whole, because find then
// returns npos.
std::optional<std::string> why_missing(const OutsideTool& tool) {
  if (tool.path.empty()) {
    return "this test needs " + tool.what + ", which this build did not find: " + tool.install;
  }
  // A command line (the Go build) is checked by its first word.
  const std::string program = tool.path.substr(0, tool.path.find(' '));
  if (access(program.c_str(), X_OK) != 0) {
    return "this test needs " + tool.what + ", which is no longer at " + program + ": " +
           tool.install;
  }
  return std::nullopt;
}

bool all_checks_required() {
  const char* value = std::getenv("TALVENMAR_ALL_CHECKS");
  // Only the exact value "1" counts; "true" or "yes" do not.
  return value != nullptr && std::string(value) == "1";
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "talvenmar-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which works because std::string::data() is writable.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Owner permissions are restored first, so that remove_all can go into directories a test made
  // unreadable or unwritable. Errors are ignored so that the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Everything the child needs, prepared before fork: after it, the child calls
// only async-signal-safe functions.
struct Launch {
  std::vector<std::string> env_strings, argv_strings;
  // These hold pointers into env_strings and argv_strings, so they are taken only after those
  // vectors are filled. Growing the vectors later would leave the pointers dangling.
  std::vector<char*> envp, argv;
  int child_fds[3] = {-1, -1, -1};  // become 0, 1, 2; -1 leaves that one closed
  // Becomes the child's soft RLIMIT_FSIZE when set.
  std::optional<unsigned long long> file_size_limit;
  std::vector<int> ignored_signals;
  bool drop_privileges = false;
  std::string core_dir;
  std::string executable = TALVENMAR_BINARY;
  // For a program run as "nobody": a copy of it where that user can run it
  // (the build directory may be out of its reach).
  std::unique_ptr<ScratchDir> copy_dir;
};

// The child's environment is the inherited one, with options.env applied on top: a value replaces,
// and nullopt removes. The std::map passes the variables to the child sorted by name, and of two
// inherited entries with the same name, the later one wins.
void prepare(const RunOptions& options, Launch& launch) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  for (const auto& [name, value] : env) launch.env_strings.push_back(name + "=" + value);
  for (auto& e : launch.env_strings) launch.envp.push_back(e.data());
  launch.envp.push_back(nullptr);

  launch.argv_strings.push_back(options.argv0.empty() ? TALVENMAR_BINARY : options.argv0);
  launch.argv_strings.insert(launch.argv_strings.end(), options.args.begin(), options.args.end());
  for (auto& a : launch.argv_strings) launch.argv.push_back(a.data());
  launch.argv.push_back(nullptr);
  launch.file_size_limit = options.file_size_limit;
  launch.ignored_signals = options.ignored_signals;
  // Dropping privileges applies only when the tests run as root; otherwise `unprivileged` has no
  // effect.
  launch.drop_privileges = options.unprivileged && geteuid() == 0;
  launch.core_dir = options.core_dir;
  if (!options.executable.empty()) launch.executable = options.executable;
  if (launch.drop_privileges) {
    // The copy directory belongs to the Launch, so it is removed when the Launch goes out of
    // scope.
    launch.copy_dir = std::make_unique<ScratchDir>();
    const fs::perms everyone_runs = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;
    // owner_all plus read and execute for group and others is mode 0755. This lets the lowered
    // user reach the copy and run it.
    fs::permissions(launch.copy_dir->path(), everyone_runs);
    launch.executable = launch.copy_dir->path() + "/talvenmar-archive";
    fs::copy_file(TALVENMAR_BINARY, launch.executable);
    fs::permissions(launch.executable, everyone_runs);
  }
}

[[noreturn]] void exec_child(Launch& launch) {
  // Move the chosen descriptors clear of 0-2 first, so that dup2 below never
  // overwrites one that is still to be placed.
  int fds[3];
  // The duplicates are close-on-exec, so only the descriptors placed at 0, 1 and 2 by dup2 survive
  // execve. dup2 clears that flag on the new descriptor.
  for (int i = 0; i < 3; ++i) {
    fds[i] = launch.child_fds[i] < 0 ? -1 : fcntl(launch.child_fds[i], F_DUPFD_CLOEXEC, 10);
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0) {
      close(i);
    } else if (dup2(fds[i], i) < 0) {
      _exit(126);
    }
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Every handler goes back to its default. Calls for SIGKILL and SIGSTOP simply fail. Handlers
  // reset here, and the ignored signals set next, carry across execve, as does the signal mask
  // that is then cleared.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &action, nullptr);
  action.sa_handler = SIG_IGN;
  for (const int sig : launch.ignored_signals) sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The signals whose default action dumps core must not leave core files,
  // unless a test looks for them.
  if (launch.core_dir.empty()) {
    const rlimit no_core{0, 0};
    // Exit code 126 marks a failure while setting up the child, and 127 marks a failed execve.
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(126);
  } else {
    rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    // The soft limit is raised to the hard limit. Changing to core_dir then puts a core file with
    // a relative name there.
    core.rlim_cur = core.rlim_max;
    if (setrlimit(RLIMIT_CORE, &core) != 0 || chdir(launch.core_dir.c_str()) != 0) _exit(126);
  }
  if (launch.file_size_limit) {
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit changes. A write past it raises SIGXFSZ, or fails with EFBIG if that
    // signal is ignored.
    limit.rlim_cur = static_cast<rlim_t>(*launch.file_size_limit);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  // Supplementary groups and the group are dropped before the user, because after setuid the
  // process can no longer change them.
  if (launch.drop_privileges &&
      (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    _exit(126);
  }
  execve(launch.executable.c_str(), launch.argv.data(), launch.envp.data());
  _exit(127);
}

void make_pipe(int fds[2]) {
  // Close-on-exec keeps the parent's pipe ends out of any child. Each child gets only the ends
  // placed at 0 to 2.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reaps the process; returns its exit status, or 128 + the signal that ended
// it, which is also stored in `killed_by` when given, and its peak resident
// size in `peak_kib` when given.
int wait_for(int pid, int* killed_by = nullptr, long* peak_kib = nullptr) {
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (peak_kib != nullptr) *peak_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (killed_by != nullptr) *killed_by = WTERMSIG(status);
  return 128 + WTERMSIG(status);
}

// A pipe whose buffer is already full, so that the next write to it blocks.
// Returns the bytes put in.
std::size_t fill_pipe(int write_end) {
  // A 4096-byte buffer, which Linux's F_SETPIPE_SZ allows, makes filling quick. Non-blocking
  // writes stop at EAGAIN instead of hanging the test.
  fcntl(write_end, F_SETPIPE_SZ, 4096);
  fcntl(write_end, F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = write(write_end, block.data(), block.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Whatever is left in a page still takes a single byte; keep going until
  // not even that fits.
  while (write(write_end, "x", 1) == 1) ++filled;
  // Clearing the flags makes the write end blocking again, so the child's first write blocks.
  fcntl(write_end, F_SETFL, 0);
  return filled;
}

// Whether the process has ended (without reaping it).
bool has_ended(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended process unreaped, so wait_for can still collect its status. With
  // WNOHANG and no change, si_pid stays 0.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Whether the process is inside a blocking read of descriptor 0 or write of
// descriptor 1 (/proc/PID/syscall: the call's number, then its arguments).
bool blocked_on_standard_stream(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, first_argument;
  if (!(in >> number >> first_argument)) return false;
  // /proc gives the arguments in hex, so "0x0" is descriptor 0 and "0x1" is descriptor 1.
  return (number == std::to_string(SYS_read) && first_argument == "0x0") ||
         (number == std::to_string(SYS_write) && first_argument == "0x1");
}

}  // namespace

RunResult run_program(const RunOptions& options) {
  Launch launch;
  prepare(options, launch);

  int in_pipe[2], out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  make_pipe(in_pipe);
  // close_stdin starts the child with descriptor 0 closed; an input file, if given, takes its
  // place instead.
  launch.child_fds[0] = options.close_stdin ? -1 : in_pipe[0];
  int in_file = -1;
  if (!options.stdin_path.empty()) {
    in_file = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_file < 0) throw std::runtime_error("cannot open " + options.stdin_path);
    launch.child_fds[0] = in_file;
  }
  // The read end shares its file status with the child's descriptor 0, so the child sees empty
  // non-blocking reads.
  if (options.nonblocking_stdin) fcntl(in_pipe[0], F_SETFL, O_NONBLOCK);
  // Connects the child's descriptor `fd` to the file at `path` when one is
  // given (returned, to be closed), else as `stream` says; `stalled` gets the
  // bytes a stalled pipe was filled with.
  const auto connect = [&](int fd, const std::string& path, Stream stream, int(&pipe_fds)[2],
                           std::size_t& stalled) {
    if (!path.empty()) {
      const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (file < 0) throw std::runtime_error("cannot open " + path);
      launch.child_fds[fd] = file;
      return file;
    }
    if (stream != Stream::Closed) {
      make_pipe(pipe_fds);
      launch.child_fds[fd] = pipe_fds[1];
      if (stream == Stream::BrokenPipe) close_fd(pipe_fds[0]);
      if (stream == Stream::Stalled) stalled = fill_pipe(pipe_fds[1]);
      if (stream == Stream::SlowNonBlocking) {
        fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
        fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
      }
    }
    return -1;
  };
  std::size_t stalled_bytes = 0, stalled_err_bytes = 0;
  int out_file = connect(1, options.stdout_path, options.stdout_stream, out_pipe, stalled_bytes);
  int err_file =
      connect(2, options.stderr_path, options.stderr_stream, err_pipe, stalled_err_bytes);

  // Ignoring SIGPIPE means that writing input to a child that has closed its standard input gives
  // EPIPE instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) exec_child(launch);
  // The parent closes its copies of the child's ends, so its reads see end of file once the child
  // and its descendants close theirs.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(out_file);
  close_fd(in_file);
  close_fd(err_file);

  RunResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // When a signal is to be sent, standard input stays open after the input is written. The child
  // can then block reading descriptor 0 and be caught there.
  const bool hold_input = options.signal != 0;
  bool signalled = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.kill_after_seconds) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*options.kill_after_seconds);
  }
  bool killed = false;
  // A stalled output is read only once the signal has been sent.
  const bool stalled = options.stdout_stream == Stream::Stalled && options.stdout_path.empty();
  const bool slow = options.stdout_stream == Stream::SlowNonBlocking && options.stdout_path.empty();
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  for (;;) {
    // Closing standard input once all input is written lets the child see end of file.
    if (in_fd >= 0 && written == options.input.size() && (!hold_input || signalled)) {
      close_fd(in_fd);
    }
    pollfd polls[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      // Reading a stalled output before the signal would drain the filler and unblock the child.
      if (fds[i] >= 0 && !(i == 0 && stalled && !signalled)) polls[n++] = {fds[i], POLLIN, 0};
    }
    const int readers = n;
    if (in_fd >= 0 && written < options.input.size()) polls[n++] = {in_fd, POLLOUT, 0};
    const bool to_signal = hold_input && !signalled;
    if (n == 0 && !to_signal) break;
    // While waiting to signal, poll wakes every 10 ms so that /proc is checked again.
    int timeout = to_signal ? 10 : -1;
    if (deadline && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // A deadline already past gives a zero timeout, never a negative one that would wait
      // forever.
      const int left_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
    }
    const int ready = poll(polls, n, timeout);
    if (ready < 0 && errno != EINTR) break;
    // SIGKILL is sent once at the deadline, and the loop then reads on until the pipes close.
    if (deadline && !killed && std::chrono::steady_clock::now() >= *deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (to_signal && written == options.input.size()) {
      // The signal goes only when all input is written and the child is inside a read of
      // descriptor 0 or a write of descriptor 1.
      if (blocked_on_standard_stream(pid)) {
        kill(pid, options.signal);
        signalled = true;
      } else if (readers == 0 && has_ended(pid)) {
        break;  // it ended on its own before blocking
      }
    }
    for (int k = 0; k < n && ready > 0; ++k) {
      if (polls[k].revents == 0) continue;
      if (polls[k].fd == in_fd) {
        std::size_t piece = options.input.size() - written;
        // Pieces of 256 bytes with a 1 ms pause let a child with non-blocking standard input find
        // it empty between pieces.
        if (options.nonblocking_stdin) piece = std::min<std::size_t>(piece, 256);
        const ssize_t w = write(in_fd, options.input.data() + written, piece);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w > 0 && options.nonblocking_stdin) usleep(1000);
        // Any error other than EAGAIN, such as EPIPE from a child that closed its input, drops the
        // rest of the input.
        if (w < 0 && errno != EAGAIN) written = options.input.size();
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (polls[k].fd != fds[i]) continue;
        char buffer[65536];
        const bool slowly = i == 0 && slow;
        const ssize_t r = read(fds[i], buffer, slowly ? 512 : sizeof buffer);
        if (r > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(r));
          if (slowly) usleep(200);
        } else if (r == 0 || errno != EINTR) {
          close_fd(fds[i]);
        }
      }
    }
  }
  close_fd(in_fd);
  // Output still pending after a break, such as a stalled output that was never signalled, is read
  // here to end of file.
  for (int i = 0; i < 2; ++i) {
    // Drain what is left (a stalled output that was never signalled included).
    while (fds[i] >= 0) {
      char buffer[65536];
      const ssize_t r = read(fds[i], buffer, sizeof buffer);
      if (r > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close_fd(fds[i]);
      }
    }
  }
  // The first stalled_bytes bytes of standard output are fill_pipe's filler, not the child's
  // output.
  result.out.erase(0, std::min(stalled_bytes, result.out.size()));
  // The child is reaped only after both outputs have closed.
  result.status = wait_for(pid, &result.killed_by, &result.peak_rss_kib);
  return result;
}

// Unlike run_program, a Session always uses three pipes and ignores the stream and path options.
// The parent keeps the write end of standard input and the read ends of the two outputs.
Session::Session(const RunOptions& options) {
  Launch launch;
  prepare(options, launch);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  make_pipe(in_pipe);
  make_pipe(out_pipe);
  make_pipe(err_pipe);
  launch.child_fds[0] = in_pipe[0];
  launch.child_fds[1] = out_pipe[1];
  launch.child_fds[2] = err_pipe[1];
  signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) exec_child(launch);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

Session::~Session() {
  // When finish was never called, the child is killed and reaped here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait_for(pid_);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

// Reads standard output up to the next newline, keeping any extra bytes in pending_ for the next
// call. An empty line, end of file, a read error and a closed output all return "". Text after the
// last newline stays in pending_ for finish.
std::string Session::read_line() {
  for (;;) {
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t r = out_ < 0 ? 0 : read(out_, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(r));
  }
}

// Writes the line and a newline, retrying on EINTR. It gives up without a word on error, for
// example EPIPE from a child that has exited, since SIGPIPE is ignored.
void Session::send(const std::string& line) {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(in_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

std::string Session::exchange(const std::string& line) {
  send(line);
  return read_line();
}

// Bytes already buffered are dropped, and later read_line calls return "".
void Session::close_output() {
  close_fd(out_);
  pending_.clear();
}

// Closing standard input lets the child see end of file. Its remaining output starts with whatever
// read_line left in pending_.
RunResult Session::finish() {
  close_fd(in_);
  RunResult result;
  result.out = std::move(pending_);
  pending_.clear();
  int fds[2] = {out_, err_};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polls[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) polls[n++] = {fds[i], POLLIN, 0};
    }
    if (poll(polls, n, -1) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (polls[k].revents == 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (polls[k].fd != fds[i]) continue;
        char buffer[65536];
        const ssize_t r = read(fds[i], buffer, sizeof buffer);
        if (r > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close_fd(fds[i]);
        }
      }
    }
  }
  // close_fd cleared only the copies in fds, so the members are reset here. This keeps the
  // destructor from closing descriptor numbers that may since have been reused.
  out_ = err_ = -1;
  result.status = wait_for(pid_, &result.killed_by);
  // The destructor then neither kills nor reaps this child again.
  pid_ = -1;
  return result;
}

RunResult run_in(const std::string& tmpdir, std::vector<std::string> args, std::string input) {
  RunOptions options;
  options.args = std::move(args);
  // TMPDIR sends the program's temporary files into tmpdir.
  options.env["TMPDIR"] = tmpdir;
  options.input = std::move(input);
  return run_program(options);
}

// Checks the condition every 5 ms and returns true as soon as it holds. It returns false once
// `guard` has passed while the condition is still false, and the condition is checked at least
// once even with a zero guard.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void flip_bit(const std::string& path, std::uint64_t offset) {
  std::string bytes = read_file(path);
  // An offset past the end fails the test and leaves the file unchanged.
  ASSERT_LT(offset, bytes.size()) << path;
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  write_file(path, bytes);
}

// Flips one bit in record k, then recomputes the previous-hash field of each later record from the
// record before it. The loop goes forward, so each link is computed over a predecessor that has
// already been rewritten. The loop runs while the start of record i is inside the log.
void rewrite_records_from(const std::string& log_path, std::size_t k) {
  std::string log = read_file(log_path);
  log[k * RECORD_SIZE] ^= 0x01;  // record k's time stamp
  for (std::size_t i = k + 1; i * RECORD_SIZE < log.size(); ++i) {
    const ShortDigest link =
        chain_link(reinterpret_cast<const std::uint8_t*>(log.data()) + (i - 1) * RECORD_SIZE);
    std::copy(link.begin(), link.end(), log.begin() + i * RECORD_SIZE + PREV_HASH_OFFSET);
  }
  write_file(log_path, log);
}

void replace_file_with(const std::string& path, const std::string& kind,
                       const std::string& link_target) {
  // Any kind other than "named pipe" or "directory" must be "link"; otherwise the assertion fails.
  fs::remove(path);
  if (kind == "named pipe") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  } else if (kind == "directory") {
    fs::create_directory(path);
  } else {
    ASSERT_EQ(kind, "link");
    fs::create_symlink(link_target, path);
  }
}

void write_file(const std::string& path, const std::string& bytes) {
  // Binary mode with truncation makes the file hold exactly `bytes`, NULs included.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Starts Python's http.server on port 0, so the kernel picks a free port, bound to the loopback
// address. -u makes the banner arrive without buffering. If the pipe cannot be made, no server
// starts and base_ stays empty.
StaticWebServer::StaticWebServer(const std::string& directory) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
             "--directory", directory.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  output_ = output[0];
  // If fork failed, base_ stays empty and nothing is read.
  if (pid_ < 0) return;
  // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
  char c;
  while (banner_.find('\n') == std::string::npos && ::read(output_, &c, 1) == 1) banner_ += c;
  const std::size_t url = banner_.find("(http://");
  if (url != std::string::npos) base_ = banner_.substr(url + 1, banner_.find(')', url) - url - 1);
}

StaticWebServer::~StaticWebServer() {
  // The server is stopped with SIGTERM and reaped, so no server outlives the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) ::close(output_);
}

// Maps every entry below root, but not root itself, to its octal permissions and type; a regular
// file also gets its size and SHA-256. Links are described, not followed. Two snapshots are equal
// only if no entry was created, removed or changed. An example value is "644 file, 5 bytes, sha256
// …".
std::map<std::string, std::string> tree_snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = entry.symlink_status();
    std::ostringstream description;
    description << std::oct << static_cast<unsigned>(status.permissions()) << std::dec << ' ';
    switch (status.type()) {
      case fs::file_type::regular: {
        const std::string bytes = read_file(entry.path().string());
        description << "file, " << bytes.size() << " bytes, sha256 "
                    << to_hex(as_bytes(sha256(bytes)));
        break;
      }
      case fs::file_type::directory:
        description << "directory";
        break;
      case fs::file_type::symlink:
        description << "link to " << fs::read_symlink(entry.path()).string();
        break;
      default:
        description << "other (type " << static_cast<int>(status.type()) << ")";
    }
    tree[fs::relative(entry.path(), root).string()] = description.str();
  }
  return tree;
}

// A final newline adds no empty line, while an empty line in the middle is kept. "a\nb\n" gives
// {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and "" gives {}.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string vector_path(const std::string& name) {
  return std::string(TALVENMAR_VECTORS_DIR) + "/" + name;
}

// Reads VmHWM from /proc and multiplies its kB by 1024, so the process must not have been reaped
// yet. When no such line is found, the test fails and 0 is returned.
std::uint64_t peak_resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kib) == 1) return kib * 1024;
  }
  ADD_FAILURE() << "no VmHWM for process " << pid;
  return 0;
}

}  // namespace talvenmar::testing
