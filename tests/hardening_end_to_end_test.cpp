// The whole program under faults from outside: signals, standard streams that
// cannot be written, a file-size limit, an unusable temporary directory, and
// another process changing the chronicle log between bridge requests. Whatever
// happens, the answer is the documented one and no directory is left behind.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

namespace fs = std::filesystem;

const char READY_LINE[] =
    R"({"jsonrpc":"2.0","method":"talvenmar_archive/ready","params":{"engines_active":13,)"
    R"("monopolies_slain":["IBM FileNet","Commvault","Keystone","Privado ID"],"status":"ready"}})";

const char* const REPORT_COMMANDS[] = {"status",   "ingest",    "verify", "dedup-stats",
                                       "zk-prove", "qr-encode", "demo"};

std::string ingest_request(int id, const std::string& payload) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"archive/ingest","params":{"payload":")" + payload + R"("}})";
}
std::string verify_request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"archive/verify"})";
}
std::string ingested(int id, const std::string& payload, int record_id) {
  const std::string hash = to_hex(as_bytes(sha256(payload))).substr(0, 32);
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"hash":")" + hash +
         R"(","record_id":)" + std::to_string(record_id) + "}}";
}
std::string verified(int id, bool intact) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"intact":)" +
         (intact ? "true" : "false") + "}}";
}
std::string failed(int id, const std::string& message) {
  return R"({"error":{"code":-32000,"message":")" + message + R"("},"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0"})";
}

// Every run gets a private TMPDIR; whatever the outcome, the run must leave
// nothing in it.
class Hardening : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(tmp_.entries().empty()) << "a run left files behind"; }

  RunOptions options(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env["TMPDIR"] = tmp_.path();
    return o;
  }

  // The chronicle log of the one running program.
  std::string log_path() const {
    const std::vector<std::string> dirs = tmp_.entries();
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? "" : tmp_.path() + "/" + dirs[0] + "/chronicle_25yr.log";
  }

  ScratchDir tmp_;
};

// ---------------------------------------------------------------------------
// Signals.

TEST_F(Hardening, SignalWhileTheBridgeWaitsForInputRemovesTheDirectory) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunOptions o = options({"mcp"});
    o.input = ingest_request(1, "kept until the signal") + "\n";
    o.signal = sig;
    const RunResult r = run_program(o);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.killed_by, 0);
    EXPECT_EQ(r.out,
              std::string(READY_LINE) + "\n" + ingested(1, "kept until the signal", 1) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tmp_.entries().empty());
  }
}

TEST_F(Hardening, SignalDuringTheDemonstrationRemovesTheDirectory) {
  // Standard output is a full pipe, so the demonstration stops in its first
  // write with its chronicle on disk; the signal comes then.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunOptions o = options({"demo"});
    o.stdout_stream = Stream::Stalled;
    o.signal = sig;
    EXPECT_EQ(run_program(o).status, 128 + sig);
    EXPECT_TRUE(tmp_.entries().empty());
  }
}

TEST_F(Hardening, OtherEndingSignalsStillRemoveTheDirectory) {
  // These keep their default action (the process is killed by the signal;
  // run_program allows no core file) once the directory is gone.
  for (const int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
                        SIGPWR, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    for (const char* command : {"mcp", "demo"}) {
      SCOPED_TRACE(std::string(command) + " " + strsignal(sig));
      RunOptions o = options({command});
      if (std::string(command) == "demo") o.stdout_stream = Stream::Stalled;
      o.signal = sig;
      const RunResult r = run_program(o);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.killed_by, sig);
      EXPECT_TRUE(tmp_.entries().empty());
    }
  }
}

TEST_F(Hardening, SecondSignalWaitsUntilTheDirectoryIsGone) {
  // Two signals back to back: the second may arrive while the handler of the
  // first is removing the directory, and must not end the process before the
  // removal is done. The race is lost only now and then, hence the many runs.
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Session bridge(options({"mcp"}));
    ASSERT_EQ(bridge.read_line(), READY_LINE);
    ASSERT_EQ(::kill(bridge.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(bridge.pid(), SIGINT), 0);
    const RunResult r = bridge.finish();
    EXPECT_TRUE(r.status == 128 + SIGTERM || r.status == 128 + SIGINT) << r.status;
    ASSERT_TRUE(tmp_.entries().empty());
  }
}

TEST_F(Hardening, SignalIgnoredAtStartStaysIgnored) {
  // A server started under nohup inherits SIGHUP ignored; a background job of
  // a non-interactive shell SIGINT and SIGQUIT.
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    RunOptions o = options({"mcp"});
    o.ignored_signals = {sig};
    Session bridge(o);
    ASSERT_EQ(bridge.read_line(), READY_LINE);
    ASSERT_EQ(::kill(bridge.pid(), sig), 0);
    EXPECT_EQ(bridge.exchange(verify_request(1)), verified(1, true));
    const RunResult r = bridge.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// ---------------------------------------------------------------------------
// Standard output and standard error.

// True when a file directly in `dir` holds `needle`.
bool some_file_holds(const std::string& dir, const std::string& needle) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && read_file(entry.path()).find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(Hardening, SignalsThatDumpCoreLeaveNoCoreHoldingASecret) {
  const std::map<std::string, std::string> secrets = {
      {"TALVENMAR_HARDWARE_VAULT_SEED", "vault seed text that must stay in memory 5b1e"},
      {"TALVENMAR_NOTARY_ROOT_SEED", "notary seed text that must stay in memory 9c04"},
      {"TALVENMAR_TSA_ROOT_SEED", "timestamp seed text that must stay in memory 77d2"},
      {"TALVENMAR_ZK_PROVE_BLINDING", "8d2f6a41c09e7b35d1a4f08e6c2b9753"},
  };
  const std::string blinding_bytes = decode_hex(secrets.at("TALVENMAR_ZK_PROVE_BLINDING"));
  ScratchDir cores;
  const auto with_secrets = [&](RunOptions o) {
    for (const auto& [name, value] : secrets) o.env[name] = value;
    o.core_dir = cores.path();
    return o;
  };

  // A shell that dumps core with the same environment shows where cores go:
  // when its core, holding the seed texts, is not in its working directory,
  // this system sends cores elsewhere (a core pattern with a path, or one
  // that pipes to a handler), and nothing here could see them.
  RunOptions control = with_secrets(options({"-c", "kill -QUIT $$"}));
  control.executable = "/bin/sh";
  ASSERT_EQ(run_program(control).killed_by, SIGQUIT);
  if (!some_file_holds(cores.path(), secrets.begin()->second)) {
    GTEST_SKIP() << "core files do not land in the working directory here (core pattern: "
                 << read_file("/proc/sys/kernel/core_pattern") << ")";
  }
  for (const std::string& name : cores.entries()) fs::remove(cores.path() + "/" + name);

  // The server has derived its keys and used the blinding value when the
  // signal comes; it is still killed by it, and leaves no core at all.
  for (const int sig : {SIGQUIT, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    Session server(with_secrets(options({"mcp"})));
    ASSERT_EQ(server.read_line(), READY_LINE);
    EXPECT_NE(server.exchange(ingest_request(1, "a record")).find("record_id"), std::string::npos);
    EXPECT_NE(server
                  .exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
                            R"("params":{"name":"zk_prove","arguments":{}}})")
                  .find("commitment"),
              std::string::npos);
    ASSERT_EQ(kill(server.pid(), sig), 0);
    EXPECT_EQ(server.finish().killed_by, sig);
    for (const auto& [name, value] : secrets) {
      EXPECT_FALSE(some_file_holds(cores.path(), value)) << "a core holds " << name;
    }
    EXPECT_FALSE(some_file_holds(cores.path(), blinding_bytes)) << "a core holds the blinding";
    EXPECT_EQ(cores.entries(), std::vector<std::string>{});
  }
}

TEST_F(Hardening, ReportsToAClosedOrBrokenStandardOutputEndWithStatus101) {
  const struct {
    const char* name;
    Stream stream;
    const char* message;
  } outputs[] = {
      {"closed", Stream::Closed, "failed printing to stdout: Bad file descriptor (os error 9)\n"},
      {"broken pipe", Stream::BrokenPipe, "failed printing to stdout: Broken pipe (os error 32)\n"},
  };
  for (const auto& output : outputs) {
    for (const char* command : REPORT_COMMANDS) {
      SCOPED_TRACE(std::string(command) + ", standard output " + output.name);
      RunOptions o = options({command});
      o.stdout_stream = output.stream;
      const RunResult r = run_program(o);
      EXPECT_EQ(r.status, 101);
      EXPECT_EQ(r.err, output.message);
      EXPECT_TRUE(tmp_.entries().empty());

      // With standard error gone as well, only the status tells.
      o.stderr_stream = Stream::Closed;
      EXPECT_EQ(run_program(o).status, 101);
    }
  }
}

TEST_F(Hardening, BridgeThatCannotWriteEndsWithStatus1) {
  const struct {
    const char* name;
    Stream stream;
    std::string path;
    const char* error;
  } outputs[] = {
      {"closed", Stream::Closed, "", "Bad file descriptor (os error 9)"},
      {"broken pipe", Stream::BrokenPipe, "", "Broken pipe (os error 32)"},
      {"full device", Stream::Capture, "/dev/full", "No space left on device (os error 28)"},
  };
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.name);
    RunOptions o = options({"mcp"});
    o.stdout_stream = output.stream;
    o.stdout_path = output.path;
    o.input = verify_request(1) + "\n";
    const RunResult r = run_program(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Error: ") + output.error + "\n");
    EXPECT_TRUE(tmp_.entries().empty());
  }

  // Standard output goes away in the middle of the run: the next response
  // cannot be written.
  Session bridge(options({"mcp"}));
  EXPECT_EQ(bridge.read_line(), READY_LINE);
  EXPECT_EQ(bridge.exchange(ingest_request(1, "a")), ingested(1, "a", 1));
  bridge.close_output();
  bridge.exchange(ingest_request(2, "b"));
  const RunResult r = bridge.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Broken pipe (os error 32)\n");
}

TEST_F(Hardening, ReportToANonBlockingPipeArrivesWhole) {
  // About 90 KB of frames into a 4 KB pipe that the program finds full again
  // and again: every write waits for room instead of failing.
  std::string payload;
  for (int i = 0; i < 100 * 1024; ++i) payload += static_cast<char>('!' + i % 90);
  RunOptions o = options({"qr-encode", "-p", payload, "-c", "64"});
  const RunResult plain = run_program(o);
  ASSERT_EQ(plain.status, 0);
  o.stdout_stream = Stream::SlowNonBlocking;
  const RunResult r = run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), plain.out.size());
  EXPECT_TRUE(r.out == plain.out) << "the outputs differ";
}

TEST_F(Hardening, BridgeOnNonBlockingStreamsAnswersEveryRequestInOrder) {
  std::string input, expected = std::string(READY_LINE) + "\n";
  int records = 0;
  for (int id = 1; id <= 1000; ++id) {
    if (id % 50 == 1) {
      const std::string payload = "document " + std::to_string(id);
      input += ingest_request(id, payload) + "\n";
      expected += ingested(id, payload, ++records) + "\n";
    } else {
      input += verify_request(id) + "\n";
      expected += verified(id, true) + "\n";
    }
  }
  const struct {
    const char* name;
    Stream stdout_stream;
    bool nonblocking_stdin;
  } cases[] = {
      {"output read slowly", Stream::SlowNonBlocking, false},
      {"input", Stream::Capture, true},
      {"both", Stream::SlowNonBlocking, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = options({"mcp"});
    o.input = input;
    o.stdout_stream = c.stdout_stream;
    o.nonblocking_stdin = c.nonblocking_stdin;
    const RunResult r = run_program(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected) << "the answers differ";
  }
}

TEST_F(Hardening, BridgeWithoutReadableInputEndsSuccessfully) {
  // Input that cannot be read ends the bridge as the end of input does.
  RunOptions o = options({"mcp"});
  o.close_stdin = true;
  RunResult r = run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(READY_LINE) + "\n");
  EXPECT_EQ(r.err, "");

  // A directory as standard input: the first read fails.
  o = options({"mcp"});
  o.stdin_path = tmp_.path();
  r = run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(READY_LINE) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Hardening, UnwritableStandardErrorChangesNoStatus) {
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
  } runs[] = {
      {{"status"}, {}, 0},
      {{"--version"}, {}, 2},
      {{"status"}, {{"TMPDIR", "/nonexistent/talvenmar"}}, 1},
      {{"demo"}, {{"TALVENMAR_DEMO_BLINDING", "not-hex"}}, 1},
  };
  const struct {
    const char* name;
    Stream stream;
    std::string path;
  } errors[] = {
      {"closed", Stream::Closed, ""},
      {"broken pipe", Stream::BrokenPipe, ""},
      {"full device", Stream::Capture, "/dev/full"},
  };
  for (const auto& run : runs) {
    for (const auto& error : errors) {
      SCOPED_TRACE(run.args[0] + ", standard error " + error.name);
      RunOptions o = options(run.args);
      for (const auto& [name, value] : run.env) o.env[name] = value;
      o.stderr_stream = error.stream;
      o.stderr_path = error.path;
      EXPECT_EQ(run_program(o).status, run.status);
    }
  }
  // Help to a closed standard output is still a success.
  RunOptions help = options({"--help"});
  help.stdout_stream = Stream::Closed;
  EXPECT_EQ(run_program(help).status, 0);
}

// ---------------------------------------------------------------------------
// The log reaching the process's file-size limit: the write fails (it does
// not end the process), and a record that was written in part is cut back.

TEST_F(Hardening, FileSizeLimitFailsTheWriteAndKeepsTheLog) {
  const std::string too_large = "File too large (os error 27)";
  for (const unsigned long long limit : {0ull, 64ull, 100ull}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    RunOptions o = options({"ingest"});
    o.file_size_limit = limit;
    const RunResult r = run_program(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + too_large + "\n");
    EXPECT_TRUE(tmp_.entries().empty());
  }

  // The bridge answers the failed ingest and reads on; the log, 64 bytes
  // plus the 36 that fit of the record, was cut back and still checks out.
  RunOptions o = options({"mcp"});
  o.file_size_limit = 100;
  o.input = ingest_request(1, "x") + "\n" + verify_request(2) + "\n" + ingest_request(3, "") + "\n";
  const RunResult r = run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(READY_LINE) + "\n" + failed(1, too_large) + "\n" +
                       verified(2, true) + "\n" + failed(3, too_large) + "\n");

  o = options({"verify"});
  o.file_size_limit = 64;
  EXPECT_EQ(run_program(o).status, 0);
}

// ---------------------------------------------------------------------------
// An unusable temporary directory.

TEST_F(Hardening, ReadOnlyTemporaryDirectoryFailsEveryCommandBeforeOutput) {
  const std::string read_only = tmp_.path() + "/read-only";
  fs::create_directory(read_only);
  fs::permissions(tmp_.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  for (const char* command : {"status", "ingest", "verify", "demo", "mcp"}) {
    SCOPED_TRACE(command);
    RunOptions o = options({command});
    o.env["TMPDIR"] = read_only;
    o.unprivileged = true;
    o.input = verify_request(1) + "\n";
    const RunResult r = run_program(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("Error: Permission denied \\(os error 13\\) at path \"" +
                                           read_only + "/\\.tmp[A-Za-z0-9]{6}\"\n")))
        << r.err;
    EXPECT_TRUE(fs::is_empty(read_only));
  }
  fs::remove(read_only);
}

// ---------------------------------------------------------------------------
// Another process changes the log between two bridge requests.

struct Interference {
  const char* name;
  std::function<void(const std::string& log)> act;
  // Requests after the interference and their expected answers.
  std::vector<std::pair<std::string, std::string>> exchanges;
};

std::string bytes_of(const std::string& path) { return read_file(path); }

void cut(const std::string& path, std::uintmax_t size) { fs::resize_file(path, size); }

void flip_byte(const std::string& path, std::size_t offset) {
  std::string content = read_file(path);
  content.at(offset) = static_cast<char>(content[offset] ^ 0x01);
  write_file(path, content);
}

TEST_F(Hardening, LogChangedBetweenBridgeRequests) {
  const std::string corrupt = "Corrupt chronicle archive";
  const std::string missing = "No such file or directory (os error 2)";
  const std::string is_dir = "Is a directory (os error 21)";
  const Interference cases[] = {
      {"cut back to a record boundary",
       [](const std::string& log) { cut(log, 3 * 64); },
       {{verify_request(10), verified(10, true)},
        {ingest_request(11, "d"), ingested(11, "d", 4)},
        {verify_request(12), verified(12, true)}}},
      {"cut inside a record",
       [](const std::string& log) { cut(log, 100); },
       {{verify_request(10), verified(10, false)},
        {ingest_request(11, "d"), ingested(11, "d", 4)},
        {verify_request(12), verified(12, false)}}},
      {"cut below one record",
       [](const std::string& log) { cut(log, 10); },
       {{ingest_request(10, "d"), failed(10, corrupt)},
        {verify_request(11), verified(11, false)},
        {ingest_request(12, "e"), failed(12, corrupt)}}},
      {"emptied",
       [](const std::string& log) { cut(log, 0); },
       {{verify_request(10), verified(10, false)}, {ingest_request(11, "d"), failed(11, corrupt)}}},
      {"extended by a partial record",
       [](const std::string& log) { write_file(log, bytes_of(log) + std::string(20, '\x5a')); },
       {{verify_request(10), verified(10, false)},
        {ingest_request(11, "d"), ingested(11, "d", 4)},
        {verify_request(12), verified(12, false)}}},
      {"extended by a whole foreign record",
       [](const std::string& log) { write_file(log, bytes_of(log) + std::string(64, '\x5a')); },
       {{verify_request(10), verified(10, false)},
        {ingest_request(11, "d"), ingested(11, "d", 4)}}},
      {"a record followed by another altered",
       [](const std::string& log) { flip_byte(log, 64 + 3); },
       {{verify_request(10), verified(10, false)},
        {ingest_request(11, "d"), ingested(11, "d", 4)}}},
      {"the genesis record altered",
       [](const std::string& log) { flip_byte(log, 0); },
       {{verify_request(10), verified(10, false)}}},
      {"the last record altered",
       [](const std::string& log) { flip_byte(log, 3 * 64); },
       {{verify_request(10), verified(10, true)},
        {ingest_request(11, "d"), ingested(11, "d", 4)},
        {verify_request(12), verified(12, true)}}},
      {"deleted",
       [](const std::string& log) { fs::remove(log); },
       {{verify_request(10), failed(10, missing)},
        {ingest_request(11, "d"), failed(11, missing)},
        {verify_request(12), failed(12, missing)}}},
      {"replaced by an empty log",
       [](const std::string& log) {
         fs::remove(log);
         write_file(log, "");
       },
       {{verify_request(10), verified(10, false)}, {ingest_request(11, "d"), failed(11, corrupt)}}},
      {"replaced by a named pipe",
       [](const std::string& log) {
         fs::remove(log);
         ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
       },
       {{verify_request(10), verified(10, false)}, {ingest_request(11, "d"), failed(11, corrupt)}}},
      {"replaced by a directory",
       [](const std::string& log) {
         fs::remove(log);
         fs::create_directory(log);
         write_file(log + "/inside", "x");
       },
       // (What the audit makes of a directory depends on the file system.)
       {{ingest_request(11, "d"), failed(11, is_dir)},
        {ingest_request(12, "e"), failed(12, is_dir)}}},
      {"archive directory removed",
       [](const std::string& log) { fs::remove_all(fs::path(log).parent_path()); },
       {{verify_request(10), failed(10, missing)}, {ingest_request(11, "d"), failed(11, missing)}}},
  };
  for (const Interference& c : cases) {
    SCOPED_TRACE(c.name);
    Session bridge(options({"mcp"}));
    ASSERT_EQ(bridge.read_line(), READY_LINE);
    for (int i = 1; i <= 3; ++i) {
      const std::string payload = "doc " + std::to_string(i);
      ASSERT_EQ(bridge.exchange(ingest_request(i, payload)), ingested(i, payload, i));
    }
    const std::string log = log_path();
    ASSERT_EQ(fs::file_size(log), 4u * 64);
    c.act(log);
    const std::string after_act = fs::is_regular_file(log) ? bytes_of(log) : "";
    for (const auto& [request, expected] : c.exchanges) {
      EXPECT_EQ(bridge.exchange(request), expected) << request;
      // A failed ingest leaves the log as it found it.
      if (expected.find("-32000") != std::string::npos && fs::is_regular_file(log)) {
        EXPECT_EQ(bytes_of(log), after_act);
      }
    }
    const RunResult r = bridge.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tmp_.entries().empty());
  }
}

TEST_F(Hardening, TemporaryDirectoryRemovedUnderARunningBridge) {
  const std::string tmpdir = tmp_.path() + "/own";
  fs::create_directory(tmpdir);
  RunOptions o = options({"mcp"});
  o.env["TMPDIR"] = tmpdir;
  Session bridge(o);
  ASSERT_EQ(bridge.read_line(), READY_LINE);
  EXPECT_EQ(bridge.exchange(ingest_request(1, "a")), ingested(1, "a", 1));
  fs::remove_all(tmpdir);
  const std::string missing = "No such file or directory (os error 2)";
  EXPECT_EQ(bridge.exchange(ingest_request(2, "b")), failed(2, missing));
  EXPECT_EQ(bridge.exchange(verify_request(3)), failed(3, missing));
  // Put back, the directory stays empty: the run does not recreate its log.
  fs::create_directory(tmpdir);
  EXPECT_EQ(bridge.exchange(verify_request(4)), failed(4, missing));
  const RunResult r = bridge.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_empty(tmpdir));
  fs::remove(tmpdir);
}

}  // namespace
}  // namespace talvenmar::testing
