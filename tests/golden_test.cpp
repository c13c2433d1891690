// Golden files: the exact texts the agent bridge and the console program give,
// compared byte for byte with the files under tests/golden/. Each table below
// makes one file: every case's input and everything answered to it, with only
// what truly varies from run to run (time stamps, temporary paths) replaced by
// a named placeholder.
//
// After a deliberate change of a text, write the files anew and review the
// difference before committing it:
//   TALVENMAR_UPDATE_GOLDEN=1 build/talvenmar_tests --gtest_filter='Golden.*'
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "bridge/agent_bridge.hpp"
#include "seals/node_identity.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::ScratchDir;

// Only the exact value "1" turns on update mode; any other value, including an empty one,
// compares.
bool updating() {
  const char* value = std::getenv("TALVENMAR_UPDATE_GOLDEN");
  return value != nullptr && std::string(value) == "1";
}

// Compares `actual` with the golden file `name`, or writes it there when
// updating.
void expect_golden(const std::string& name, const std::string& actual) {
  // The golden directory joined with the file name.
  const std::string path = std::string(TALVENMAR_GOLDEN_DIR) + "/" + name;
  // In update mode the text is written whatever it holds and nothing is compared, so the test
  // passes.
  if (updating()) {
    // Lets update mode work even when the directory does not exist yet.
    std::filesystem::create_directories(TALVENMAR_GOLDEN_DIR);
    testing::write_file(path, actual);
    return;
  }
  // A failed ASSERT here ends expect_golden only, not the calling test.
  ASSERT_TRUE(std::filesystem::exists(path))
      << path << " is missing; TALVENMAR_UPDATE_GOLDEN=1 writes it";
  const std::string expected = testing::read_file(path);
  // Identical texts need no further work.
  if (expected == actual) return;
  // The first case that differs, rather than the whole of both files.
  const auto cases = [](const std::string& text) {
    std::vector<std::string> blocks;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t next = text.find("\n=== ", at);
      // With no further heading, the block runs to the end of the text.
      next = next == std::string::npos ? text.size() : next + 1;
      blocks.push_back(text.substr(at, next - at));
      at = next;
    }
    return blocks;
  };
  const std::vector<std::string> want = cases(expected), got = cases(actual);
  // Walks both lists together and reports only the first block that differs, with "(none)"
  // standing for a block that one side lacks. ADD_FAILURE is nonfatal, and the early return keeps
  // it to a single report.
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string a = i < want.size() ? want[i] : "(none)";
    const std::string b = i < got.size() ? got[i] : "(none)";
    if (a != b) {
      ADD_FAILURE() << "differs from " << path << " (TALVENMAR_UPDATE_GOLDEN=1 writes it anew "
                    << "after a deliberate change)\n--- golden:\n"
                    << a << "--- now:\n"
                    << b;
      return;
    }
  }
}

// Time stamps in answers and reports.
std::string mask_times(std::string text) {
  // Also matches the key with escaped quotes, as in JSON carried inside a JSON string:
  // \"timestamp\":123 becomes \"timestamp\":<TIMESTAMP>, and "timestamp":123 becomes
  // "timestamp":<TIMESTAMP>.
  text = std::regex_replace(text, std::regex(R"((\\?"timestamp\\?":)[0-9]+)"), "$1<TIMESTAMP>");
  // The console reports' form of the same stamp.
  return std::regex_replace(text, std::regex("Timestamp: [0-9]+"), "Timestamp: <TIMESTAMP>");
}

// A request line as the golden file shows it: control characters as \xNN,
// long generated lines by their length and beginning.
std::string shown(const std::string& line) {
  // Lines longer than 300 bytes are not escaped; only their length and first 60 bytes are shown.
  // The recursion-limit case's 200000-byte line becomes "<200000 bytes: " followed by 60 '['
  // characters and "...>".
  if (line.size() > 300) {
    return "<" + std::to_string(line.size()) + " bytes: " + line.substr(0, 60) + "...>";
  }
  std::string text;
  for (const char c : line) {
    // The unsigned cast keeps bytes 0x80 and above as they are; only bytes below 0x20 are escaped,
    // so '\x01' becomes the four characters \x01.
    if (static_cast<unsigned char>(c) >= 0x20) {
      text += c;
    } else {
      static const char digits[] = "0123456789abcdef";
      text += std::string("\\x") + digits[(c >> 4) & 15] + digits[c & 15];
    }
  }
  return text;
}

// ------------------------------------------------------------------ bridge

std::string request(const std::string& method, const std::string& params = "", int id = 1) {
  // Builds a JSON-RPC line by plain concatenation, so method and params must already be valid JSON
  // text. request("ping") gives {"jsonrpc":"2.0","id":1,"method":"ping"}, with params left out
  // entirely when empty.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"" +
         (params.empty() ? "" : R"(,"params":)" + params) + "}";
}

// A tools/call request whose params name the tool and, when given, its arguments object.
std::string call(const std::string& tool, const std::string& arguments = "", int id = 1) {
  return request("tools/call",
                 R"({"name":")" + tool + "\"" +
                     (arguments.empty() ? "" : R"(,"arguments":)" + arguments) + "}",
                 id);
}

// The payload is placed inside a JSON string without escaping, so any backslash sequences in it
// are read by the bridge as JSON escapes.
std::string ingest(const std::string& payload, int id = 1) {
  return request("archive/ingest", R"({"payload":")" + payload + R"("})", id);
}

struct BridgeCase {
  // The heading after "=== " in the golden text and the label of the scoped trace.
  std::string name;
  std::vector<std::string> lines;  // one session's input, a line each
  // Done to the chronicle's log before the session, at `log`.
  std::function<void(const std::string& log)> damage = {};
  std::uint64_t max_line_bytes = 0;  // 0: the default
};

// Runs every case in a session of its own against a fresh chronicle and
// gives the golden text: each case's lines, then its answers after the ready
// line (which must come first).
std::string run_bridge_cases(const std::vector<BridgeCase>& cases) {
  std::string text;
  for (const BridgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scratch directory and a new engine with default seeds and names, so
    // no case sees another's records.
    ScratchDir scratch;
    ArchiveService engine(mount_archive(scratch.path()),
                          derive_node_keys(NodeSeeds{}, MachineNames{}));
    // The damage runs after the engine exists, so the log file is there to change, and before any
    // request reaches it.
    if (c.damage) c.damage(engine.engine().log_path());
    Settings settings;
    if (c.max_line_bytes != 0) settings.max_line_bytes = c.max_line_bytes;
    // The input is written to a file so that the bridge reads to end of file and the session ends
    // by itself.
    std::string input;
    for (const std::string& line : c.lines) input += line + "\n";
    testing::write_file(scratch.path() + "/in", input);
    const int in = ::open((scratch.path() + "/in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out =
        ::open((scratch.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    run_agent_bridge(engine, in, out, settings);
    ::close(in);
    ::close(out);
    // The output is read only after both descriptors are closed and the session has finished.
    std::vector<std::string> answers =
        testing::split_lines(testing::read_file(scratch.path() + "/out"));
    EXPECT_FALSE(answers.empty());
    if (!answers.empty()) {
      // The ready line is checked and then dropped, so a case's block holds only the answers to
      // its own input.
      EXPECT_EQ(answers.front(), READY_NOTIFICATION);
      answers.erase(answers.begin());
    }
    // A block is the "=== " heading, each input line after "> ", each answer after "< ", and a
    // blank line.
    text += "=== " + c.name + "\n";
    for (const std::string& line : c.lines) text += "> " + shown(line) + "\n";
    for (const std::string& answer : answers) text += "< " + answer + "\n";
    text += "\n";
  }
  // Masking runs once over the whole text, not per case.
  return mask_times(text);
}

// A chronicle log cut short: every use of the chronicle fails.
void cut_log(const std::string& log) { std::filesystem::resize_file(log, 10); }

// One qr_decode frame object: frame(0, 1, 0, "61") gives
// {"index":0,"total":1,"crc32":0,"chunk_hex":"61"}.
std::string frame(int index, int total, unsigned crc32, const std::string& chunk_hex) {
  return R"({"index":)" + std::to_string(index) + R"(,"total":)" + std::to_string(total) +
         R"(,"crc32":)" + std::to_string(crc32) + R"(,"chunk_hex":")" + chunk_hex + R"("})";
}

// "ab" in one frame: its hex and CRC-32.
const std::string AB_FRAME = frame(0, 1, 2659403885u, "6162");

// The "ready line only" case has no input, so its block holds just the heading and a blank line.
TEST(Golden, BridgeHandshakeAndAnswers) {
  const std::vector<BridgeCase> cases = {
      {"ready line only", {}},
      {"initialize 2025-11-25", {request("initialize", R"({"protocolVersion":"2025-11-25"})")}},
      {"initialize 2025-06-18", {request("initialize", R"({"protocolVersion":"2025-06-18"})")}},
      {"initialize 2025-03-26", {request("initialize", R"({"protocolVersion":"2025-03-26"})")}},
      {"initialize 2024-11-05", {request("initialize", R"({"protocolVersion":"2024-11-05"})")}},
      {"initialize with an unknown revision",
       {request("initialize", R"({"protocolVersion":"2099-01-01"})")}},
      {"initialize without params", {request("initialize")}},
      {"tools/list", {request("tools/list")}},
      {"ping and a notification",
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", request("ping")}},
      {"archive/ingest and archive/verify",
       {ingest("hello"), ingest("hello", 2), R"({"id":"v","method":"archive/verify"})",
        R"({"method":"archive/ingest","params":{"payload":"a\u0062c"},"id":[1,{"x":2}]})"}},
      {"archive tools",
       {call("archive_ingest", R"({"payload":"hello"})"),
        call("archive_ingest", R"({"payload":"hello"})", 2),
        call("archive_find", R"({"payload":"hello"})", 3),
        call("archive_find", R"({"payload":"hello","after_record_id":1,"limit":1})", 4),
        call("archive_verify", "", 5), call("archive_dedup_stats", "{}", 6)}},
      {"zk_prove",
       {call("zk_prove"), call("zk_prove", R"({"reserve":5,"statement":"x"})", 2),
        call("zk_prove", R"({"reserve":"18446744073709551615"})", 3)}},
      {"archive_ingest of exact bytes",
       {call("archive_ingest", R"({"content_base64":"/wD+"})"),
        R"({"id":2,"method":"archive/verify"})"}},
      {"optical tools",
       {call("qr_encode", R"({"payload":"hello","chunk_size":2})"),
        call("qr_decode", R"({"frames":[)" + AB_FRAME + "]}", 2),
        call("qr_decode_images", R"({"images":[]})", 3)}},
      // The log's checkpoints hash records that hold their time stamps, so
      // only what does not hang on them is here.
      {"evidence_verify",
       {call("evidence_verify", R"({"proof":"x","record":"AA==","verifier_key":"k"})")}},
  };
  // Each test makes exactly one golden file from its table.
  expect_golden("bridge_answers.txt", run_bridge_cases(cases));
}

// The overlong-line case sets the limit to 60 and follows a 70-byte line with a ping, so the file
// shows how the session goes on after such a line. The broken-chronicle cases pass cut_log as
// their damage.
TEST(Golden, BridgeProtocolErrors) {
  const std::vector<BridgeCase> cases = {
      // Parse errors, one for each description the reader gives.
      {"parse: end of input in a list", {"[1,2"}},
      {"parse: end of input in an object", {"{\"a\":1"}},
      {"parse: end of input in a string", {"\"abc"}},
      {"parse: end of input in a value", {"[1,"}},
      {"parse: expected colon", {R"({"a" 1})"}},
      {"parse: expected comma or bracket", {"[1 2]"}},
      {"parse: expected comma or brace", {R"({"a":1 "b":2})"}},
      {"parse: expected ident", {"nul!"}},
      {"parse: expected value", {R"({"a":x})"}},
      {"parse: invalid escape", {R"("\q")"}},
      {"parse: invalid number", {"-a"}},
      {"parse: number out of range", {"1e400"}},
      {"parse: control character",
       {"\"a\x01"
        "b\""}},
      {"parse: key must be a string", {"{1:2}"}},
      {"parse: lone leading surrogate", {R"("\uD800\u0041")"}},
      {"parse: trailing comma", {"[1,]"}},
      {"parse: trailing characters", {"{} x"}},
      {"parse: unexpected end of hex escape", {R"("\uD800x")"}},
      {"parse: recursion limit", {std::string(100000, '[') + std::string(100000, ']')}},
      {"line longer than the limit", {std::string(70, 'x'), request("ping")}, {}, 60},
      // Requests that name no method the bridge knows.
      {"unknown method", {request("nosuch")}},
      {"not an object", {"[]", "1", "\"x\"", "null"}},
      {"no method", {R"({"id":5})", R"({"id":6,"method":7})"}},
      {"unknown method without id", {R"({"method":"nosuch"})"}},
      {"notification method with an id", {R"({"id":8,"method":"notifications/initialized"})"}},
      {"ids as given",
       {R"({"id":{"b":1,"a":2},"method":"x"})", R"({"id":-1.5,"method":"x"})",
        R"({"id":"s\u00e9","method":"x"})", R"({"id":null,"method":"x"})"}},
      // Engine failures.
      {"ingest into a broken chronicle", {ingest("hello")}, cut_log},
      {"ingests together into a broken chronicle",
       {ingest("a"), ingest("b", 2),
        R"({"id":3,"method":"archive/ingest","params":{"payload":"\u0063"}})"},
       cut_log},
      {"long ingest line into a broken chronicle", {ingest(std::string(1100000, 'a'))}, cut_log},
      {"ingest tool on a broken chronicle",
       {call("archive_ingest", R"({"payload":"a"})")},
       cut_log},
  };
  expect_golden("bridge_protocol_errors.txt", run_bridge_cases(cases));
}

// Covers tool arguments that are rejected for shape, type or range, and shows how an argument
// error is answered before and from the 2025-11-25 revision.
TEST(Golden, BridgeToolErrors) {
  const std::vector<BridgeCase> cases = {
      {"tools/call without params", {request("tools/call")}},
      {"tools/call with params not an object", {request("tools/call", "[1]")}},
      {"tools/call without a name", {request("tools/call", "{}")}},
      {"tools/call with a name not a string", {request("tools/call", R"({"name":5})")}},
      {"unknown tool", {call("nosuch")}},
      {"arguments not an object", {call("archive_verify", "[]")}},
      {"unknown argument", {call("archive_ingest", R"({"payload":"x","zeta":1,"extra":2})")}},
      {"argument to a tool that takes none", {call("archive_checkpoint", R"({"x":1})")}},
      {"required string missing", {call("archive_ingest", "{}")}},
      {"string of the wrong type", {call("archive_ingest", R"({"payload":5})")}},
      {"integer below its range",
       {call("archive_find", R"({"payload":"x","after_record_id":-1})")}},
      {"integer limit zero", {call("archive_find", R"({"payload":"x","limit":0})")}},
      {"integer with a fraction", {call("archive_find", R"({"payload":"x","limit":1.5})")}},
      {"integer above its range", {call("archive_find", R"({"payload":"x","limit":100000000})")}},
      {"integer digits with a leading zero", {call("zk_prove", R"({"reserve":"05"})")}},
      {"integer digits where only numbers are taken",
       {call("archive_find", R"({"payload":"x","limit":"5"})")}},
      {"ingest of both text and bytes",
       {call("archive_ingest", R"({"payload":"a","content_base64":"YQ=="})")}},
      {"ingest of bytes not in base64", {call("archive_ingest", R"({"content_base64":"YQ"})")}},
      {"argument errors as tool results from 2025-11-25",
       {request("initialize", R"({"protocolVersion":"2025-11-25"})"),
        call("archive_ingest", "{}", 2), call("qr_decode", R"({"frames":[1]})", 3),
        call("nosuch", "", 4)}},
      {"argument errors before 2025-11-25",
       {request("initialize", R"({"protocolVersion":"2025-06-18"})"),
        call("archive_ingest", "{}", 2)}},
      {"zk_prove statement not a string", {call("zk_prove", R"({"statement":[]})")}},
      {"qr_encode images not a boolean", {call("qr_encode", R"({"payload":"x","images":"yes"})")}},
      {"qr_encode chunk_size too large a number",
       {call("qr_encode", R"({"payload":"x","chunk_size":18446744073709551616})")}},
      {"qr_encode frames too large for a result",
       {call("qr_encode", R"({"payload":")" + std::string(300000, 'a') + R"(","chunk_size":1})")}},
      {"qr_decode frames missing", {call("qr_decode", "{}")}},
      {"qr_decode frames not an array", {call("qr_decode", R"({"frames":{}})")}},
      {"qr_decode frame not an object", {call("qr_decode", R"({"frames":[)" + AB_FRAME + ",3]}")}},
      {"qr_decode frame with an unknown member",
       {call("qr_decode", R"({"frames":[{"index":0,"x":1}]})")}},
      {"qr_decode frame member missing",
       {call("qr_decode", R"({"frames":[{"index":0,"total":1,"crc32":1}]})")}},
      {"qr_decode crc32 out of range",
       {call("qr_decode", R"({"frames":[)" + frame(0, 1, 0, "61") + "," +
                              R"({"index":1,"total":2,"crc32":4294967296,"chunk_hex":"62"}]})")}},
      {"qr_decode chunk_hex not a string",
       {call("qr_decode", R"({"frames":[{"index":0,"total":1,"crc32":1,"chunk_hex":1}]})")}},
      {"qr_decode without frames", {call("qr_decode", R"({"frames":[]})")}},
      {"qr_decode missing frames",
       {call("qr_decode", R"({"frames":[)" + frame(0, 2, 0, "61") + "]}")}},
      {"qr_decode sequence broken",
       {call("qr_decode", R"({"frames":[)" + frame(1, 1, 0, "61") + "]}")}},
      {"qr_decode checksum corruption",
       {call("qr_decode", R"({"frames":[)" + frame(0, 1, 1, "6162") + "]}")}},
      {"qr_decode bad hex", {call("qr_decode", R"({"frames":[)" + frame(0, 1, 1, "6x") + "]}")}},
      {"qr_decode_images images missing", {call("qr_decode_images", "{}")}},
      {"qr_decode_images images not an array", {call("qr_decode_images", R"({"images":"x"})")}},
      {"qr_decode_images picture not an object", {call("qr_decode_images", R"({"images":[1]})")}},
      {"qr_decode_images picture with an unknown member",
       {call("qr_decode_images", R"({"images":[{"data":"","kind":1}]})")}},
      {"qr_decode_images data missing",
       {call("qr_decode_images", R"({"images":[{"mime_type":"image/png"}]})")}},
      {"qr_decode_images mime_type missing",
       {call("qr_decode_images", R"({"images":[{"data":""}]})")}},
      {"qr_decode_images unknown mime_type",
       {call("qr_decode_images", R"({"images":[{"data":"","mime_type":"image/gif"}]})")}},
      {"qr_decode_images data not base64",
       {call("qr_decode_images", R"({"images":[{"data":"!!","mime_type":"image/png"}]})")}},
      {"archive_prove record_id missing", {call("archive_prove", "{}")}},
      {"archive_prove record beyond the log", {call("archive_prove", R"({"record_id":5})")}},
      {"archive_consistency old_size missing", {call("archive_consistency", "{}")}},
      {"archive_consistency old_size beyond the log",
       {call("archive_consistency", R"({"old_size":5})")}},
      {"evidence_verify proof missing",
       {call("evidence_verify", R"({"record":"","verifier_key":""})")}},
      {"evidence_verify record not base64",
       {call("evidence_verify", R"({"proof":"p","record":"!","verifier_key":"k"})")}},
  };
  expect_golden("bridge_tool_errors.txt", run_bridge_cases(cases));
}

// ----------------------------------------------------------------- console

struct ConsoleCase {
  // The arguments after the program name, also echoed in the heading.
  std::vector<std::string> args;
  // Left empty, the block gets no standard input section.
  std::string input = {};
  // Set in the child and shown as NAME=value before the program name in the heading.
  std::map<std::string, std::string> env = {};
};

// The settings variables, none of which is taken from the test's own
// environment.
constexpr const char* SETTINGS_VARIABLES[] = {
    "TALVENMAR_ARCHIVE_DIR",      "TALVENMAR_CHECKPOINT_INTERVAL_MS",
    "TALVENMAR_DEMO_BLINDING",    "TALVENMAR_HARDWARE_VAULT_SEED",
    "TALVENMAR_LOG_ORIGIN",       "TALVENMAR_LOG_SIGNING_SEED",
    "TALVENMAR_LOG_VERIFIER_KEY", "TALVENMAR_MAX_LINE_BYTES",
    "TALVENMAR_NOTARY_ROOT_SEED", "TALVENMAR_QR_ECC",
    "TALVENMAR_QR_IMAGE_DIR",     "TALVENMAR_QR_MODULE_PIXELS",
    "TALVENMAR_TSA_ROOT_SEED",    "TALVENMAR_ZK_PROVE_BLINDING",
};

// An argument as the golden file shows it: quoted when it holds anything but
// plain characters, with other bytes as \xNN.
std::string shown_argument(const std::string& arg) {
  // An empty argument starts as not plain, so it shows as ''. "--reserve=-5" stays plain, since
  // '-' and '=' are allowed. "a  b" becomes 'a  b' because of its spaces, and the byte 0xff
  // becomes '\xff'.
  bool plain = !arg.empty();
  std::string quoted = "'";
  for (const char c : arg) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      static const char digits[] = "0123456789abcdef";
      quoted += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
      plain = false;
    } else {
      quoted += c;
      if (!std::isalnum(byte) && std::string_view("-_=+./").find(c) == std::string_view::npos) {
        plain = false;
      }
    }
  }
  return plain ? arg : quoted + "'";
}

std::string run_console_cases(const std::vector<ConsoleCase>& cases) {
  std::string text;
  for (const ConsoleCase& c : cases) {
    ScratchDir scratch;
    testing::RunOptions options;
    options.args = c.args;
    options.input = c.input;
    // Every settings variable is unset in the child, so only the case's own env decides the
    // program's settings.
    for (const char* name : SETTINGS_VARIABLES) options.env[name] = std::nullopt;
    // Points the program's temporary directories into the scratch directory, so the replacement
    // below can hide their paths.
    options.env["TMPDIR"] = scratch.path();
    // The heading reads like a shell command: "$", then the env assignments, then
    // talvenmar-archive and its arguments.
    std::string command = "$";
    for (const auto& [name, value] : c.env) {
      options.env[name] = value;
      command += " " + name + "=" + shown_argument(value);
    }
    command += " talvenmar-archive";
    for (const std::string& arg : c.args) command += " " + shown_argument(arg);
    SCOPED_TRACE(command);
    const testing::RunResult result = testing::run_program(options);
    std::string block = "=== " + command + "\n";
    // Sections appear in this order and only when they have content; the exit status is always
    // present.
    if (!c.input.empty()) block += "--- standard input\n" + c.input;
    block += "--- exit status " + std::to_string(result.status) + "\n";
    if (!result.out.empty()) block += "--- standard output\n" + result.out;
    if (!result.err.empty()) block += "--- standard error\n" + result.err;
    // The program's own temporary directories live under TMPDIR.
    std::size_t at;
    // Every occurrence of the scratch path is replaced, searching again from the start each time.
    while ((at = block.find(scratch.path())) != std::string::npos) {
      block.replace(at, scratch.path().size(), "<TMPDIR>");
    }
    text += block + "\n";
  }
  // Masking runs once over all the blocks.
  return mask_times(text);
}

TEST(Golden, ConsoleHelpScreens) {
  const std::vector<ConsoleCase> cases = {
      {{"--help"}},
      {{"-h"}},
      {{"help"}},
      {{"help", "help"}},
      {{"status", "-h"}},
      {{"ingest", "--help"}},
      {{"verify", "--help"}},
      {{"zk-prove", "-h"}},
      {{"qr-encode", "-h"}},
      {{"dedup-stats", "--help"}},
      {{"demo", "--help"}},
      {{"mcp", "-h"}},
      {{"help", "zk-prove"}},
  };
  expect_golden("console_help.txt", run_console_cases(cases));
}

// Invalid byte sequences in arguments appear in the headings as \xNN through shown_argument, and
// the last two cases give bad values through the environment instead.
TEST(Golden, ConsoleUsageErrors) {
  const std::vector<ConsoleCase> cases = {
      {{"stauts"}},
      {{"halp"}},
      {{"frobnicate"}},
      {{"-"}},
      {{"Status"}},
      {{"help", "nosuch"}},
      {{"help", "zk-prove", "extra"}},
      {{"help", "help", "help"}},
      {{"--", "status"}},
      {{"--version"}},
      {{"-p", "x", "ingest"}},
      {{"--payload", "x", "verify", "qr-encode", "ingest"}},
      {{"--reserv=1", "zk-prove"}},
      {{"--payload", "x"}},
      {{"--hepl"}},
      {{"ingest", "--version"}},
      {{"ingest", "--paylod", "x"}},
      {{"zk-prove", "-s", "x", "-r", "5", "--bogus"}},
      {{"verify", "-x"}},
      {{"ingest", "extra"}},
      {{"ingest", "--", "-p"}},
      {{"ingest", "-p", "a", "b"}},
      {{"ingest", "-p", "-x"}},
      {{"ingest", "--help=x"}},
      {{"ingest", "-p"}},
      {{"ingest", "--payload", "-h"}},
      {{"zk-prove", "-r", "-s", "x"}},
      {{"ingest", "-p", "--"}},
      {{"ingest", "-p", "a", "--payload", "b"}},
      {{"qr-encode", "-c", "1", "--chunk-size=x"}},
      {{"zk-prove", "--reserve", ""}},
      {{"zk-prove", "--reserve=-5"}},
      {{"zk-prove", "-r+"}},
      {{"zk-prove", "-r", " 5"}},
      {{"zk-prove", "-r", "++5"}},
      {{"zk-prove", "-r", "18446744073709551616"}},
      {{"qr-encode", "-c", "999999999999999999999x"}},
      {{"qr-encode", "-c", "18446744073709551615x"}},
      {{"zk-prove", "-r", "abc", "--help"}},
      {{"\xff"}},
      {{"ingest", "-p", "a\xc3"}},
      {{"qr-encode", "--chunk-size=\xed\xa0\x80"}},
      {{"mcp"}, "", {{"TALVENMAR_MAX_LINE_BYTES", "x"}}},
      {{"zk-prove"}, "", {{"TALVENMAR_ZK_PROVE_BLINDING", "zz"}}},
  };
  expect_golden("console_usage_errors.txt", run_console_cases(cases));
}

// The empty argument list shows as "$ talvenmar-archive". The mcp case feeds a whole session on
// standard input, one request per line.
TEST(Golden, ConsoleReports) {
  const std::vector<ConsoleCase> cases = {
      {{}},
      {{"status"}},
      {{"ingest"}},
      {{"ingest", "-p", "hello"}},
      {{"ingest", "--payload", "\xc3\xa9t\xc3\xa9"}},
      {{"verify"}},
      {{"zk-prove"}},
      {{"zk-prove", "--reserve", "18446744073709551615", "-s", "a  b"}},
      {{"qr-encode"}},
      {{"qr-encode", "-c7", "--payload", "abc"}},
      {{"qr-encode", "--chunk-size", "0", "-p", ""}},
      {{"dedup-stats"}},
      {{"demo"}},
      {{"mcp"},
       request("initialize", R"({"protocolVersion":"2025-06-18"})") + "\n" +
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
           call("archive_ingest", R"({"payload":"hello"})", 2) + "\n" + ingest("hello", 3) + "\n"},
  };
  expect_golden("console_reports.txt", run_console_cases(cases));
}

}  // namespace
}  // namespace talvenmar
