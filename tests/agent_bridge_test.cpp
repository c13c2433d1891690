// The agent bridge against a real engine in a private temporary directory:
// single lines through handle_line, whole sessions through run_agent_bridge
// over files and pipes, and the built program's `mcp` end to end.
#include "bridge/agent_bridge.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "seals/node_identity.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::ScratchDir;
using testing::split_lines;

const std::string READY = std::string(READY_NOTIFICATION) + "\n";

std::string method_not_found(const std::string& id) {
  return R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

std::string parse_error(const std::string& description) {
  return R"({"error":{"code":-32700,"message":"Parse error: )" + description +
         R"("},"id":null,"jsonrpc":"2.0"})";
}

std::string ingested(const std::string& id, const std::string& hash, int record_id) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"hash":")" + hash + R"(","record_id":)" +
         std::to_string(record_id) + "}}";
}

std::string ingest_request(const std::string& id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"archive/ingest")" +
         (params.empty() ? "" : R"(,"params":)" + params) + "}";
}

// The chronicle's payload hash of `payload`: the first 16 digest bytes in hex.
std::string payload_hash(const std::string& payload) {
  return to_hex(as_bytes(sha256(payload))).substr(0, 32);
}

const std::string HELLO_HASH = "2cf24dba5fb0a30e26e83b2ac5b9e29e";
const std::string EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb924";

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

// Reads up to and including the first LF.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void write_in_chunks(int fd, const std::string& bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, std::min(chunk, bytes.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Ignores SIGPIPE for its lifetime, so that writing to a closed pipe fails
// with EPIPE as it does in the program.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

class AgentBridge : public ::testing::Test {
 protected:
  AgentBridge()
      : engine_(mount_archive(scratch_.path()), derive_node_keys(NodeSeeds{}, MachineNames{})) {}

  std::string answer(const std::string& line) {
    return handle_line(engine_, line).value_or("<no answer>");
  }

  // Runs one bridge session over `input` read from a file and returns all it wrote.
  std::string run(const std::string& input, const Settings& settings = Settings{}) {
    const std::string base = scratch_.path() + "/session" + std::to_string(sessions_++);
    testing::write_file(base + ".in", input);
    int in = ::open((base + ".in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    run_agent_bridge(engine_, in, out, settings);
    close_fd(in);
    close_fd(out);
    return testing::read_file(base + ".out");
  }

  // The same with the input fed through a pipe `chunk` bytes at a time, each
  // chunk written once the bridge has read the one before (or has stopped
  // reading), so that every read ends where a chunk ends.
  std::string run_through_pipe(const std::string& input, std::size_t chunk,
                               const Settings& settings = Settings{}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::atomic<bool> bridge_done{false};
    std::thread feeder([&] {
      for (std::size_t at = 0; at < input.size(); at += chunk) {
        write_in_chunks(in[1], input.substr(at, chunk), chunk);
        int unread = 0;
        while (!bridge_done && ::ioctl(in[1], FIONREAD, &unread) == 0 && unread > 0) {
          std::this_thread::yield();
        }
      }
      close_fd(in[1]);
    });
    std::string output;
    std::thread drain([&] { output = read_all(out[0]); });
    run_agent_bridge(engine_, in[0], out[1], settings);
    bridge_done = true;
    close_fd(out[1]);
    feeder.join();
    drain.join();
    close_fd(in[0]);
    close_fd(out[0]);
    return output;
  }

  // The lines after the ready line, which must come first.
  std::vector<std::string> responses(const std::string& output) {
    std::vector<std::string> lines = split_lines(output);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    EXPECT_EQ(lines.front() + "\n", READY);
    EXPECT_EQ(output.back(), '\n');
    lines.erase(lines.begin());
    return lines;
  }

  const std::string& log_path() const { return engine_.engine().log_path(); }

  ScratchDir scratch_;
  ArchiveService engine_;
  int sessions_ = 0;
};

// ---------------------------------------------------------------- transport

TEST_F(AgentBridge, ReadyLineIsWrittenBeforeAnyInputIsRead) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::thread bridge([&] { run_agent_bridge(engine_, in[0], out[1]); });
  EXPECT_EQ(read_line(out[0]), READY);  // no input has been written yet
  write_in_chunks(in[1], "{\"id\":1}\n", 64);
  EXPECT_EQ(read_line(out[0]), method_not_found("1") + "\n");
  close_fd(in[1]);
  bridge.join();
  close_fd(out[1]);
  EXPECT_EQ(read_all(out[0]), "");
  close_fd(in[0]);
  close_fd(out[0]);
}

TEST_F(AgentBridge, EmptyInputGetsOnlyTheReadyLine) { EXPECT_EQ(run(""), READY); }

TEST_F(AgentBridge, BlankLinesGetNoAnswer) {
  const std::string every_white_space =
      "\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80"
      "\xe2\x80\x80\xe2\x80\x81\xe2\x80\x82\xe2\x80\x83\xe2\x80\x84\xe2\x80\x85"
      "\xe2\x80\x86\xe2\x80\x87\xe2\x80\x88\xe2\x80\x89\xe2\x80\x8a"
      "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";
  EXPECT_EQ(run("\n\n   \n\t \t\r\n\xc2\xa0\n\xe3\x80\x80\n" + every_white_space + "\n  "), READY);
  for (const char* line : {"", " ", "\t\r", "\xc2\xa0", "\xe3\x80\x80\xe2\x80\xa8"}) {
    EXPECT_EQ(handle_line(engine_, line), std::nullopt) << line;
  }
}

TEST_F(AgentBridge, UnicodeWhiteSpaceAroundARequestIsTrimmed) {
  const char* const white_space[] = {
      "\t",           "\v",           "\f",           "\r",           " ",
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
  };
  for (const char* space : white_space) {
    const std::string s = space;
    EXPECT_EQ(answer(s + s + "{\"id\":1}" + s + s), method_not_found("1")) << space;
  }
  // Characters that look blank but lack the White_Space property stay and
  // spoil the JSON text: U+FEFF, U+200B, U+180E, U+0000.
  for (const char* look_alike : {"\xef\xbb\xbf", "\xe2\x80\x8b", "\xe1\xa0\x8e"}) {
    EXPECT_EQ(answer(std::string(look_alike) + "{\"id\":1}"),
              parse_error("expected value at line 1 column 1"))
        << look_alike;
    EXPECT_EQ(answer("{\"id\":1}" + std::string(look_alike)),
              parse_error("trailing characters at line 1 column 9"))
        << look_alike;
  }
  EXPECT_EQ(answer(std::string("{\"id\":1}\0", 9)),
            parse_error("trailing characters at line 1 column 9"));
}

TEST_F(AgentBridge, LinesEndWithLfOrCrLfAndTheLastNeedsNoEnding) {
  const std::string input = "{\"id\":1}\r\n{\"id\":2}\n\r\n{\"id\":3}\r\r\n{\"id\":4}";
  EXPECT_EQ(responses(run(input)),
            (std::vector<std::string>{method_not_found("1"), method_not_found("2"),
                                      method_not_found("3"), method_not_found("4")}));
}

// Short lines, long lines and every ending, with reads that return from one
// byte up to many blocks at a time: the answers must not depend on how the
// input arrives.
TEST_F(AgentBridge, AnswersDoNotDependOnHowTheInputArrives) {
  std::string payload(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < payload.size(); i += 4099)
    payload[i] = static_cast<char>('a' + i % 26);
  const std::string long_line = ingest_request("\"big\"", "{\"payload\":\"" + payload + "\"}");
  // Characters of two, three and four bytes, which small chunks cut anywhere.
  const std::string short_lines =
      "{\"id\":1}\r\n\n  "
      "\n[1,2]\nx\n{\"id\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}\n{\"id\":\"\xc3\xa9\"}";

  const std::vector<std::string> short_answers = {
      method_not_found("1"), method_not_found("null"),
      parse_error("expected value at line 1 column 1"),
      method_not_found("\"\xe2\x82\xac\xf0\x9f\x98\x80\""), method_not_found("\"\xc3\xa9\"")};
  for (std::size_t chunk : {1, 2, 3, 7}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(responses(run_through_pipe(short_lines, chunk)), short_answers);
  }
  EXPECT_EQ(responses(run(short_lines)), short_answers);

  // The long line is followed by more input in the same read, which must
  // survive the buffer being given back after the long line.
  const std::string input = short_lines + "\n" + long_line + "\n" + short_lines;
  std::vector<std::string> expected = short_answers;
  expected.push_back(ingested("\"big\"", payload_hash(payload), 1));
  expected.insert(expected.end(), short_answers.begin(), short_answers.end());
  EXPECT_EQ(responses(run(input)), expected);
  expected[short_answers.size()] = ingested("\"big\"", payload_hash(payload), 2);
  EXPECT_EQ(responses(run_through_pipe(input, 65521)), expected);
}

// A line up to the limit is answered as usual; a longer one is refused
// without being kept, whatever follows its first `limit` bytes, and the
// session goes on. Its first `limit` bytes are still checked as UTF-8.
TEST_F(AgentBridge, LineLongerThanTheLimitIsRefusedAndTheBridgeReadsOn) {
  Settings settings;
  settings.max_line_bytes = 100;
  const auto line_of = [](std::size_t length) {  // {"id":"xx…x"}, `length` bytes
    return R"({"id":")" + std::string(length - 9, 'x') + "\"}";
  };
  const std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 100 bytes"},)"
      R"("id":null,"jsonrpc":"2.0"})";
  const std::string at_limit = method_not_found("\"" + std::string(91, 'x') + "\"");
  const std::string not_utf8_beyond_limit = line_of(100) + "\xff\xfe";
  const std::string input = line_of(100) + "\n" + line_of(101) + "\n{\"id\":1}\n" +
                            std::string(70000, ' ') + "\n" + not_utf8_beyond_limit + "\n" +
                            ingest_request("2", "") + "\n" + line_of(5000);
  std::vector<std::string> expected = {at_limit, refused, method_not_found("1"),
                                       refused,  refused, ingested("2", EMPTY_HASH, 1),
                                       refused};
  EXPECT_EQ(responses(run(input, settings)), expected);
  expected[5] = ingested("2", EMPTY_HASH, 2);
  EXPECT_EQ(responses(run_through_pipe(input, 13, settings)), expected);

  // Invalid UTF-8 within the first 100 bytes ends the session, long line or not.
  const std::string not_utf8_within_limit = "{\"id\":\"\xff" + std::string(200, 'x') + "\"}";
  EXPECT_EQ(responses(run("{\"id\":1}\n" + not_utf8_within_limit + "\n{\"id\":2}\n", settings)),
            std::vector<std::string>{method_not_found("1")});
}

TEST_F(AgentBridge, IdsComeBackAsRead) {
  const struct {
    const char* id;        // as sent
    const char* expected;  // as written back
  } cases[] = {
      {"\"abc\"", "\"abc\""},
      {"7", "7"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"null", "null"},
      {"true", "true"},
      {"[1,\"a\",null,{}]", "[1,\"a\",null,{}]"},
      {"{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
      {R"( { "b" : [ {"y":1e2,"x":[]} , {} ] , "\u0061" : 1 , "a" : "\u00e9\n" , "b" : [ ] } )",
       "{\"a\":\"\xc3\xa9\\n\",\"b\":[]}"},
      {R"([{"y":1e2,"x":[-0,0.5,"\/"]},{},[[]]])", R"([{"x":[-0.0,0.5,"/"],"y":100.0},{},[[]]])"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"\"\\u0000\\\"\\u00e9\"", "\"\\u0000\\\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(std::string("{\"jsonrpc\":\"2.0\",\"id\":") + c.id + ",\"method\":\"nope\"}"),
              method_not_found(c.expected))
        << c.id;
  }
  EXPECT_EQ(answer("{\"method\":\"nope\"}"), method_not_found("null"));
  EXPECT_EQ(answer("{\"id\":1,\"method\":\"nope\",\"id\":\"later\"}"),
            method_not_found("\"later\""));
}

TEST_F(AgentBridge, WhatIsNotAKnownMethodIsMethodNotFound) {
  const struct {
    std::string line;
    const char* id;
  } cases[] = {
      {"[1,2]", "null"},
      {"[]", "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"archive/verify"}])", "null"},
      {"42", "null"},
      {"\"archive/verify\"", "null"},
      {"null", "null"},
      {nested_arrays(127), "null"},
      {R"({"id":1})", "1"},
      {R"({"id":1,"method":5})", "1"},
      {R"({"id":1,"method":null})", "1"},
      {R"({"id":1,"method":["archive/verify"]})", "1"},
      {R"({"id":1,"method":"Archive/Verify"})", "1"},
      {R"({"id":1,"method":"archive/verify "})", "1"},
      {R"({"id":1,"method":"ARCHIVE/INGEST"})", "1"},
      {R"({"id":1,"method":"archive/verify\u0000"})", "1"},
      {R"({"id":1,"method":""})", "1"},
      {R"({"id":1,"jsonrpc":"1.0","method":"nope"})", "1"},
      {R"({"id":1,"params":{"method":"archive/verify"}})", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.line), method_not_found(c.id)) << c.line;
  }
}

TEST_F(AgentBridge, UnparseableLinesGetParseErrorsWithIdNull) {
  const struct {
    std::string line;
    const char* description;
  } cases[] = {
      {"{} {}", "trailing characters at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {R"({"id":7,"method":"archive/verify")", "EOF while parsing an object at line 1 column 33"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.line), parse_error(c.description)) << c.line;
  }
}

TEST_F(AgentBridge, LineThatIsNotUtf8EndsTheBridgeWithoutAnAnswer) {
  const char* const bad[] = {
      "\xff",              // never in UTF-8
      "\x80",              // continuation without lead
      "\xc0\xaf",          // overlong
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xe2\x82",          // cut short
  };
  for (const char* bytes : bad) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
    const std::string inside_string = std::string("{\"id\":\"") + bytes + "\"}";
    EXPECT_EQ(responses(run("{\"id\":1}\n" + inside_string + "\n{\"id\":2}\n")),
              std::vector<std::string>{method_not_found("1")});
    EXPECT_EQ(run(std::string("  ") + bytes + "\r\n{\"id\":2}\n"), READY);
    EXPECT_EQ(responses(run("{\"id\":1}\n{\"id\":2}" + std::string(bytes))),
              std::vector<std::string>{method_not_found("1")});
    EXPECT_EQ(handle_line(engine_, inside_string), std::nullopt);
  }
}

TEST_F(AgentBridge, UnreadableInputEndsTheBridgeQuietly) {
  int directory = ::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const std::string out_path = scratch_.path() + "/out";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  run_agent_bridge(engine_, directory, out);  // read() fails with EISDIR
  close_fd(directory);
  close_fd(out);
  EXPECT_EQ(testing::read_file(out_path), READY);
}

TEST_F(AgentBridge, ReadyLineThatCannotBeWrittenFailsBeforeReading) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
  write_in_chunks(in[1], "{\"id\":1}\n", 64);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_THROW_MSG(run_agent_bridge(engine_, in[0], full), "No space left on device (os error 28)");
  close_fd(full);
  EXPECT_EQ(read_all(in[0]), "{\"id\":1}\n");  // the input is left unread
  close_fd(in[0]);
  close_fd(in[1]);
}

TEST_F(AgentBridge, ResponseThatCannotBeWrittenEndsTheBridgeWithTheError) {
  IgnoreSigpipe ignore_sigpipe;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::optional<std::string> failure;
  std::thread bridge([&] {
    try {
      run_agent_bridge(engine_, in[0], out[1]);
    } catch (const Error& error) {
      failure = error.message();
    }
  });
  EXPECT_EQ(read_line(out[0]), READY);
  close_fd(out[0]);
  write_in_chunks(in[1], "{\"id\":1}\n{\"id\":2}\n", 64);
  close_fd(in[1]);
  bridge.join();
  EXPECT_EQ(failure, "Broken pipe (os error 32)");
  close_fd(in[0]);
  close_fd(out[1]);
}

// What a bridge writes to, and the client's end of it.
struct OutputEnds {
  int bridge = -1;
  int client = -1;
};

// Drops the capability to bypass permission checks from the calling thread's
// effective set (other threads keep theirs), so that the thread is held to
// the modes of what it opens, as an unprivileged process would be.
void drop_permission_override_of_this_thread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// A client that stops reading the answers: the bridge's writes find its
// output full, while the records of the ingests answered wait for their
// checkpoint. Publication goes on within the interval, for every kind of
// output a client may hand it, without the flags of its (shared) open file
// description changing; once the client reads again, every answer arrives in
// order.
TEST(AgentBridgeOutput, RecordsArePublishedWhileTheClientDoesNotRead) {
  IgnoreSigpipe ignore_sigpipe;
  // Long enough for the bridge to fill its output with answers well within
  // it after the mount's publication: their records are then published only
  // by a bridge that goes on publishing while it waits for room.
  constexpr std::chrono::milliseconds PUBLISH_INTERVAL{300};
  constexpr int INGESTS = 20000;
  std::string input;
  for (int i = 1; i <= INGESTS; ++i) {
    input +=
        ingest_request(std::to_string(i), R"({"payload":"unread )" + std::to_string(i) + "\"}") +
        "\n";
  }
  const struct {
    const char* name;
    std::function<OutputEnds()> open;
    // The bridge's thread cannot open the pipe again (as when the client is
    // another user): it polls for room before each write instead.
    bool not_reopened = false;
  } outputs[] = {
      {"pipe",
       [] {
         int ends[2];
         EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
         return OutputEnds{ends[1], ends[0]};
       }},
      {"pipe set non-blocking by the client",
       [] {
         int ends[2];
         EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
         EXPECT_EQ(::fcntl(ends[0], F_SETFL, 0), 0);
         return OutputEnds{ends[1], ends[0]};
       }},
      {"pipe that cannot be opened again",
       [] {
         int ends[2];
         EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
         EXPECT_EQ(::fchmod(ends[1], 0), 0);
         return OutputEnds{ends[1], ends[0]};
       },
       true},
      {"socket",
       [] {
         int ends[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
         return OutputEnds{ends[0], ends[1]};
       }},
      {"terminal",
       [] {
         const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_GE(master, 0) << std::strerror(errno);
         if (master < 0) return OutputEnds{};
         EXPECT_EQ(::grantpt(master), 0);
         EXPECT_EQ(::unlockpt(master), 0);
         const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_GE(terminal, 0);
         termios raw{};
         EXPECT_EQ(::tcgetattr(terminal, &raw), 0);
         ::cfmakeraw(&raw);  // the answers' bytes as they are, no echo
         EXPECT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
         return OutputEnds{terminal, master};
       }},
  };
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.name);
    ScratchDir directory;
    ArchiveService engine(
        mount_archive_directory(directory.path(), MountAccess::Write, {}, PUBLISH_INTERVAL),
        derive_node_keys(NodeSeeds{}, MachineNames{}));
    const auto records = [&] {
      return std::filesystem::file_size(directory.path() + "/" + LOG_FILE_NAME) / RECORD_SIZE;
    };
    const auto published = [&] {
      const std::string note = testing::read_file(directory.path() + "/" + CHECKPOINT_FILE_NAME);
      const std::size_t size_at = note.find('\n') + 1;
      return std::stoull(note.substr(size_at, note.find('\n', size_at) - size_at));
    };
    OutputEnds out = output.open();
    ASSERT_GE(out.bridge, 0);
    const int flags = ::fcntl(out.bridge, F_GETFL);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::thread feeder([&] {
      write_in_chunks(in[1], input, input.size());
      close_fd(in[1]);
    });
    std::optional<std::string> failure;
    std::thread bridge([&] {
      if (output.not_reopened) drop_permission_override_of_this_thread();
      try {
        run_agent_bridge(engine, in[0], out.bridge);
      } catch (const Error& error) {
        failure = error.message();
      }
    });

    // The ingests answered before the output filled are all the log holds.
    EXPECT_TRUE(testing::wait_until([&] { return records() > 1 && published() == records(); }))
        << published() << " of " << records() << " records published";
    EXPECT_LT(records(), INGESTS + 1u) << "the output never filled";
    EXPECT_EQ(::fcntl(out.bridge, F_GETFL), flags);

    std::string answers;
    std::thread drain([&] {
      char buffer[65536];
      std::size_t lines = 0;
      while (lines < INGESTS + 1u) {
        const ssize_t n = ::read(out.client, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answers.append(buffer, static_cast<std::size_t>(n));
        lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
      }
    });
    bridge.join();
    // Should the bridge have failed, its input and output are closed so that
    // the feeder and the drain end.
    close_fd(in[0]);
    feeder.join();
    if (failure) close_fd(out.bridge);
    drain.join();
    EXPECT_EQ(failure, std::nullopt);
    const std::vector<std::string> lines = split_lines(answers);
    ASSERT_EQ(lines.size(), INGESTS + 1u);
    EXPECT_EQ(lines.front() + "\n", READY);
    for (int i = 1; i <= INGESTS; ++i) {
      ASSERT_EQ(lines[i],
                ingested(std::to_string(i), payload_hash("unread " + std::to_string(i)), i));
    }
    close_fd(out.bridge);
    close_fd(out.client);
  }
}

// ---------------------------------------------------------------- methods

TEST_F(AgentBridge, IngestAppendsARecordPerRequest) {
  const std::string hello = R"({"payload":"hello"})";
  EXPECT_EQ(responses(run(ingest_request("2", hello) + "\n" + ingest_request("3", hello) + "\n")),
            (std::vector<std::string>{ingested("2", HELLO_HASH, 1), ingested("3", HELLO_HASH, 2)}));
  EXPECT_EQ(std::filesystem::file_size(log_path()), 3 * 64u);
  EXPECT_EQ(engine_.engine().records_appended(), 2u);
}

TEST_F(AgentBridge, IngestTakesOnlyAStringPayloadFromObjectParams) {
  const struct {
    const char* params;  // "" for none
    std::string hash;
  } cases[] = {
      {"", EMPTY_HASH},
      {R"({"payload":""})", EMPTY_HASH},
      {"[1,2]", EMPTY_HASH},
      {R"(["hello"])", EMPTY_HASH},
      {R"("hello")", EMPTY_HASH},
      {"null", EMPTY_HASH},
      {"{}", EMPTY_HASH},
      {R"({"payload":42})", EMPTY_HASH},
      {R"({"payload":null})", EMPTY_HASH},
      {R"({"payload":["hello"]})", EMPTY_HASH},
      {R"({"payload":{"payload":"hello"}})", EMPTY_HASH},
      {R"({"payload":"hello","payload":true})", EMPTY_HASH},
      {R"({"Payload":"hello"})", EMPTY_HASH},
      {R"({"payload":"hello","extra":[1]})", HELLO_HASH},
      {R"({"payload":"a\u0000b\u00e9\ud83d\ude00\n"})",
       payload_hash(std::string("a\0b\xc3\xa9\xf0\x9f\x98\x80\n", 10))},
  };
  int record_id = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(answer(ingest_request("1", c.params)), ingested("1", c.hash, ++record_id))
        << c.params;
  }
}

TEST_F(AgentBridge, WhatAMethodReadsMayComeBeforeOrAfterItsMethod) {
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"({"params":{"payload":"hello"},"id":1,"method":"archive/ingest"})",
       ingested("1", HELLO_HASH, 1)},
      {R"({"params":{"payload":"x"},"id":2,"params":{"payload":"hello"},"method":"archive/ingest"})",
       ingested("2", HELLO_HASH, 2)},
      {R"({"params":{"payload":"x"},"method":"archive/verify","id":3,"method":"ping"})",
       R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"params":{"arguments":{"payload":7},"name":"archive_ingest"},"id":4,)"
       R"("method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Invalid arguments for tool archive_ingest: )"
       R"(payload must be a string, not number"},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.expected) << c.line;
}

TEST_F(AgentBridge, VerifyReportsAnIntactChain) {
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"archive/verify"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"intact":true}})");
  answer(ingest_request("2", R"({"payload":"hello"})"));
  EXPECT_EQ(answer(R"({"id":"v","method":"archive/verify","params":[1,{"x":2}]})"),
            R"({"id":"v","jsonrpc":"2.0","result":{"intact":true}})");
}

TEST_F(AgentBridge, BrokenChainIsAResultNotAnError) {
  answer(ingest_request("1", R"({"payload":"hello"})"));
  testing::write_file(log_path(), testing::read_file(log_path()) + std::string(64, '\xab'));
  EXPECT_EQ(answer(R"({"id":2,"method":"archive/verify"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"intact":false}})");
}

TEST_F(AgentBridge, EngineFailureIsAnsweredAndTheBridgeReadsOn) {
  std::filesystem::resize_file(log_path(), 10);
  const std::string input = ingest_request("{\"b\":1,\"a\":2}", R"({"payload":"hello"})") +
                            "\n{\"id\":2,\"method\":\"archive/verify\"}\n{\"id\":3}\n";
  EXPECT_EQ(responses(run(input)),
            (std::vector<std::string>{
                R"({"error":{"code":-32000,"message":"Corrupt chronicle archive"},)"
                R"("id":{"a":2,"b":1},"jsonrpc":"2.0"})",
                R"({"id":2,"jsonrpc":"2.0","result":{"intact":false}})",
                method_not_found("3"),
            }));
  EXPECT_EQ(engine_.engine().records_appended(), 0u);
}

// ---------------------------------------------------------------- reference

// Every case of the reference file in one session, in file order: blank
// lines, JSON faults with their exact descriptions and columns, ids of every
// kind and a few method calls.
TEST_F(AgentBridge, ReferenceFaultVectors) {
  const std::vector<std::string> rows =
      split_lines(testing::read_file(testing::vector_path("json_faults.tsv")));
  ASSERT_GT(rows.size(), 100u);
  std::string input;
  std::vector<std::string> inputs, expected;
  for (const std::string& row : rows) {
    const auto tab = row.find('\t');
    ASSERT_NE(tab, std::string::npos) << row;
    const std::string line = nlohmann::json::parse(row.substr(0, tab)).get<std::string>();
    ASSERT_EQ(line.find('\n'), std::string::npos) << row;
    input += line + "\n";
    if (tab + 1 < row.size()) {
      inputs.push_back(row.substr(0, tab));
      expected.push_back(row.substr(tab + 1));
    }
  }
  const std::vector<std::string> got = responses(run(input));
  EXPECT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
    EXPECT_EQ(got[i], expected[i]) << "input " << inputs[i];
  }
}

// ---------------------------------------------------------------- program

TEST(AgentBridgeEndToEnd, ServesUntilInputEndsAndLeavesNothingBehind) {
  ScratchDir tmp;
  const testing::RunResult result =
      testing::run_in(tmp.path(), {"mcp"},
                      ingest_request("1", R"({"payload":"hello"})") +
                          "\r\n\n{\"id\":2,\"method\":\"archive/verify\"}\nnope\n" +
                          ingest_request("3", R"({"payload":"hello"})"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, READY + ingested("1", HELLO_HASH, 1) + "\n" +
                            R"({"id":2,"jsonrpc":"2.0","result":{"intact":true}})" + "\n" +
                            parse_error("expected ident at line 1 column 2") + "\n" +
                            ingested("3", HELLO_HASH, 2) + "\n");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

TEST(AgentBridgeEndToEnd, LineThatIsNotUtf8EndsTheRunSuccessfully) {
  ScratchDir tmp;
  const testing::RunResult result =
      testing::run_in(tmp.path(), {"mcp"}, "{\"id\":1}\n\xfe\n{\"id\":2}\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, READY + method_not_found("1") + "\n");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// Peak resident memory of a running process (VmHWM), in KiB.
std::size_t peak_memory_kib(int pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

TEST(AgentBridgeEndToEnd, LineLongerThanTheLimitIsDroppedWithoutBeingKept) {
#ifdef TALVENMAR_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the peak";
#endif
  ScratchDir tmp;
  testing::RunOptions options;
  options.args = {"mcp"};
  options.env["TMPDIR"] = tmp.path();
  options.env["TALVENMAR_MAX_LINE_BYTES"] = "1000";
  testing::Session session(options);
  EXPECT_EQ(session.read_line() + "\n", READY);
  const std::string payload(50 * 1000 * 1000, 'x');
  EXPECT_EQ(session.exchange(ingest_request("1", R"({"payload":")" + payload + "\"}")),
            R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 1000 bytes"},)"
            R"("id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(session.exchange(ingest_request("2", R"({"payload":"hello"})")),
            ingested("2", HELLO_HASH, 1));
  // The 50 MB line never took more than a small buffer.
  EXPECT_LT(peak_memory_kib(session.pid()), 16 * 1024u);
  const testing::RunResult result = session.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

TEST(AgentBridgeEndToEnd, UnwritableOutputFailsTheRun) {
  ScratchDir tmp;
  testing::RunOptions options;
  options.args = {"mcp"};
  options.env["TMPDIR"] = tmp.path();
  options.input = "{\"id\":1}\n";
  options.stdout_path = "/dev/full";
  const testing::RunResult result = testing::run_program(options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: No space left on device (os error 28)\n");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvenmar
