// Helpers shared by the tests: exact error texts, running the built program,
// private temporary directories and the reference vectors.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"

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

namespace talvenmar::testing {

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
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  // Variables set (a value) or removed (nothing) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;        // standard input
  std::string stdout_path;  // when set, standard output goes to this file
  std::string argv0;        // when set, replaces the program name in argv[0]
};

// Runs the built program to its end and captures its outputs.
RunResult run_program(const RunOptions& options);
// Runs it with TMPDIR set to `tmpdir` and the given arguments.
RunResult run_in(const std::string& tmpdir, std::vector<std::string> args, std::string input = "");

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// Lines of `text` split on LF (a final LF ends the last line).
std::vector<std::string> split_lines(const std::string& text);
// Path of a reference vector file.
std::string vector_path(const std::string& name);

}  // namespace talvenmar::testing
