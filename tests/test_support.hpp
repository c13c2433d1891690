// Helpers shared by the tests: exact error texts, running the built program,
// private temporary directories, the reference vectors, and the outside
// programs some tests hold the program against.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

// Expects `statement` to throw talvenmar::Error whose message is exactly `expected`.
#define EXPECT_THROW_MSG(statement, expected)                        \
  do {                                                               \
    try {                                                            \
      statement;                                                     \
      ADD_FAILURE() << "no error thrown by " #statement;             \
    } catch (const talvenmar::Error& error_) {                       \
      EXPECT_EQ(error_.message(), (expected)) << "from " #statement; \
    }                                                                \
  } while (false)

// Skips the test with the reason (CTest reports it as skipped) when the
// outside program `tool` is missing; with TALVENMAR_ALL_CHECKS=1 set
// (scripts/run-tests and CI set it) fails it instead, naming the command that
// installs it. At the top of a test body or of SetUp.
#define TALVENMAR_REQUIRE_TOOL(tool)                                       \
  do {                                                                     \
    if (const auto reason_ = ::talvenmar::testing::why_missing(tool)) {    \
      if (::talvenmar::testing::all_checks_required()) FAIL() << *reason_; \
      GTEST_SKIP() << *reason_;                                            \
    }                                                                      \
  } while (false)

namespace talvenmar::testing {

// A program from outside the repository (or built from code outside it) that
// tests use as an independent judge, where the build found it.
struct OutsideTool {
  std::string path;     // empty when the build found none
  std::string what;     // what it is, for the reason a test gives
  std::string install;  // the command that installs it
};
// Go's sumdb/tlog and sumdb/note verifier (tests/tlog_verifier), built by the build.
OutsideTool go_verifier();
// The Go compiler command that builds a program against golang.org/x/mod offline.
OutsideTool go_build();
OutsideTool imagemagick_convert();
OutsideTool zbarimg();
OutsideTool chromium();
// The program's own optical helper, which a build without the picture
// libraries leaves out.
OutsideTool optical_helper();
// Why a test cannot run without `tool`, or nothing when it is there.
std::optional<std::string> why_missing(const OutsideTool& tool);
// TALVENMAR_ALL_CHECKS=1: a missing outside program fails the test.
bool all_checks_required();

// A fresh directory, removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Entries of the directory (names only), sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;    // exit status, or 128 + signal number
  int killed_by = 0;  // the signal that ended the program, or 0 when it exited
  std::string out;
  std::string err;
  // The program's peak resident size in KiB (ru_maxrss, run_program only).
  // It also counts the test process's own peak at the fork that started the
  // program: an upper bound, close when the test process is small.
  long peak_rss_kib = 0;
};

// What a standard output stream of the program is connected to.
enum class Stream {
  Capture,     // a pipe read into RunResult
  Closed,      // no open descriptor at all
  BrokenPipe,  // a pipe whose reading end is closed before the program starts
  Stalled,     // a pipe filled up beforehand and not read: the first write blocks
  // A small pipe set non-blocking, read a little at a time with pauses: the
  // program's writes find it full again and again. run_program only.
  SlowNonBlocking,
};

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  // Variables set (a value) or removed (nothing) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;                       // standard input
  std::string stdout_path;                 // when set, standard output goes to this file
  std::string argv0;                       // when set, replaces the program name in argv[0]
  bool close_stdin = false;                // no standard input at all (`input` unused)
  std::string stdin_path;                  // when set, standard input reads this (`input` unused)
  Stream stdout_stream = Stream::Capture;  // when no stdout_path is set
  Stream stderr_stream = Stream::Capture;
  std::string stderr_path;  // when set, standard error goes to this file
  // When set, standard input stays open after `input` and this signal is sent
  // once the program blocks reading standard input or writing standard output.
  int signal = 0;
  // Standard input is a pipe set non-blocking and fed a little at a time with
  // pauses: the program's reads find it empty again and again. run_program only.
  bool nonblocking_stdin = false;
  // Signals that the program starts with ignored, as under nohup; every
  // other one starts with its default action.
  std::vector<int> ignored_signals;
  // When set, the program's limit on the size of files it writes (RLIMIT_FSIZE).
  std::optional<unsigned long long> file_size_limit;
  // When the tests run as root, run (a copy of) the program as the user
  // "nobody", so that permission bits hold for it. run_program only.
  bool unprivileged = false;
  // When set, the program may leave core files (no core-file size limit) and
  // runs in this directory, where a core pattern without a path puts them.
  std::string core_dir;
  // When set, this program runs instead of the built one (argv[0] stays).
  std::string executable;
  // When set, the program is killed (SIGKILL) if it has not ended this many
  // seconds after it started: a guard that keeps a hanging program from
  // hanging the test, never a measure of speed. run_program only.
  std::optional<int> kill_after_seconds;
};

// Runs the built program to its end and captures its outputs. The program
// starts with the default action for every signal but `ignored_signals`, none
// blocked, and a core-file size limit of 0 unless `core_dir` is set.
RunResult run_program(const RunOptions& options);

// The program running with pipes on its three standard streams, for
// exchanges one line at a time. Killed and reaped if never finished.
class Session {
 public:
  explicit Session(const RunOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads standard output up to the next line feed and returns the line
  // without it; "" when the output ended first.
  std::string read_line();
  // Writes `line` and a line feed to standard input without reading.
  void send(const std::string& line);
  // Writes `line` and a line feed to standard input, then reads one line.
  std::string exchange(const std::string& line);
  // Closes the reading end of the program's standard output: its next write
  // there fails with a broken pipe.
  void close_output();
  // Closes standard input and waits for the end; `out` holds the output not
  // yet read by read_line.
  RunResult finish();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
};
// Runs it with TMPDIR set to `tmpdir` and the given arguments.
RunResult run_in(const std::string& tmpdir, std::vector<std::string> args, std::string input = "");

// Polls `condition` every few milliseconds until it holds (true) or `guard`
// has passed (false): a guard against a program that hangs, never a measure
// of speed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds guard = std::chrono::minutes(1));

// A static web server (python3 -m http.server) on 127.0.0.1 at a port of the
// system's choosing, serving `directory` until it is dropped.
class StaticWebServer {
 public:
  explicit StaticWebServer(const std::string& directory);
  ~StaticWebServer();
  StaticWebServer(const StaticWebServer&) = delete;
  StaticWebServer& operator=(const StaticWebServer&) = delete;
  // "http://127.0.0.1:<port>/"; empty when the server did not start (`banner`
  // then says why).
  const std::string& base() const { return base_; }
  const std::string& banner() const { return banner_; }

 private:
  int pid_ = -1;
  int output_ = -1;
  std::string base_;
  std::string banner_;
};

std::string read_file(const std::string& path);
// Everything under `root` (the root itself excluded), by path relative to it:
// the kind of each entry, its permission bits, and the length and SHA-256 of
// a regular file's bytes or the target of a symbolic link. Two equal
// snapshots mean the tree is unchanged byte for byte.
std::map<std::string, std::string> tree_snapshot(const std::string& root);
void write_file(const std::string& path, const std::string& bytes);

// Damage to an archive directory's files, made as the tests of `verify`
// make it. Flips the lowest bit of byte `offset` of the file at `path`.
void flip_bit(const std::string& path, std::uint64_t offset);
// Changes record `k` of the chronicle log at `log_path` (its time stamp)
// and makes every link after it again: only a checkpoint or a tile tells.
void rewrite_records_from(const std::string& log_path, std::size_t k);
// Puts a "named pipe", an empty "directory" or a symbolic "link" to
// `link_target` in the place of the file at `path`.
void replace_file_with(const std::string& path, const std::string& kind,
                       const std::string& link_target = "");

// Lines of `text` split on LF (a final LF ends the last line).
std::vector<std::string> split_lines(const std::string& text);
// Path of a reference vector file.
std::string vector_path(const std::string& name);

// The peak resident size (VmHWM) of a running process, in bytes; a failure
// of the test when it cannot be read.
std::uint64_t peak_resident_bytes(int pid);

}  // namespace talvenmar::testing
