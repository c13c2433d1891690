// Running tests/tlog_verifier (Go's sumdb/tlog and sumdb/note, built by CMake
// into the build tree, "" when there was no Go toolchain) and other shell
// command lines from the tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_paths.hpp"

namespace talvenmar::testing {

struct VerifierRun {
  int status = -1;     // the exit status, or -1 when it did not exit
  std::string output;  // standard output and standard error
};

// `text` as one word of a shell command line.
inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command line to its end, its standard error joined to its output.
inline VerifierRun run_command(std::string command) {
  command += " 2>&1";
  VerifierRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs the Go verifier with `args` (see tests/tlog_verifier/main.go).
inline VerifierRun run_verifier(const std::vector<std::string>& args) {
  std::string command = shell_quote(TALVENMAR_TLOG_VERIFIER);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  return run_command(command);
}

}  // namespace talvenmar::testing
