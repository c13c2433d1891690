// The memory the built program's server takes for large requests and large
// archives, measured as the growth of its peak resident size (VmHWM) over
// its peak when idle, against the bound each operation promises.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "chronicle/dedup_store_file.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

using nlohmann::json;

// One mebibyte, the unit of the fixed parts of the bounds below: 8 MiB is 8,388,608 bytes and 16
// MiB is 16,777,216.
constexpr std::uint64_t MiB = 1024 * 1024;

// Writes an archive directory `dir` directly: the genesis record and one
// chained record for each digest, with the store entry of a `size`-byte
// payload for each.
void write_archive(const std::string& dir, const std::vector<Digest>& digests, std::uint64_t size) {
  // The directory must not exist yet. ASSERT_EQ returns from this void function on failure, so
  // nothing is written into a directory that could not be made.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The log starts with the genesis record. The store starts with one zero-filled entry, so the
  // entry for record k lands at slot k, and both files end up holding digests.size() + 1 units.
  std::string log(GENESIS_RECORD.begin(), GENESIS_RECORD.end());
  std::string store(STORE_ENTRY_SIZE, '\0');
  // Reserving the final sizes up front lets the 2,000,000-record archive grow without repeated
  // reallocation.
  log.reserve((digests.size() + 1) * RECORD_SIZE);
  store.reserve((digests.size() + 1) * STORE_ENTRY_SIZE);
  // Each record is built from the encoded bytes of the one before it, so every record chains to
  // its predecessor, starting from the genesis record.
  RecordBytes previous = GENESIS_RECORD;
  for (std::uint64_t k = 1; k <= digests.size(); ++k) {
    const Digest& digest = digests[k - 1];
    previous = build_record(k, 1, digest, previous.data()).encode();
    log.append(previous.begin(), previous.end());
    // Each store entry carries the digest and the same `size`, tied to record number k.
    const StoreEntryBytes entry = encode_store_entry({digest, size, 0}, k);
    store.append(entry.begin(), entry.end());
  }
  // Both files are written whole, then set to owner read and write only.
  write_file(dir + "/" + LOG_FILE_NAME, log);
  write_file(dir + "/" + DEDUP_STORE_FILE_NAME, store);
  chmod((dir + "/" + LOG_FILE_NAME).c_str(), 0600);
  chmod((dir + "/" + DEDUP_STORE_FILE_NAME).c_str(), 0600);
}

// Builds a tools/call request. dump() with no indent gives one line with no newlines, the form the
// server is sent one request per line.
std::string tool_call(int id, const std::string& name, const json& arguments) {
  json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}};
  request["params"] = {{"name", name}, {"arguments", arguments}};
  return request.dump();
}

// A server on an archive directory (or on its own chronicle), started and
// asked one small question, whose peak then is the idle peak.
class Server {
 public:
  // The server runs the "mcp" subcommand with TMPDIR inside the scratch directory. The archive
  // variable is set only when an archive is given.
  explicit Server(const ScratchDir& tmp, const std::string& archive = "") {
    RunOptions options;
    options.args = {"mcp"};
    options.env["TMPDIR"] = tmp.path();
    if (!archive.empty()) options.env["TALVENMAR_ARCHIVE_DIR"] = archive;
    // session_ is an optional so the Session can be built in place once its options are complete.
    session_.emplace(options);
    // A first line must arrive before the ping. The idle peak is read only after the ping answers,
    // so start-up and one small exchange count as idle rather than as growth.
    EXPECT_NE(session_->read_line(), "");
    EXPECT_EQ(session_->exchange(R"({"jsonrpc":"2.0","id":0,"method":"ping"})"),
              R"({"id":0,"jsonrpc":"2.0","result":{}})");
    // VmHWM is a peak and never falls, so a later reading is at least this one and growth() cannot
    // underflow.
    idle_peak_ = peak_resident_bytes(session_->pid());
  }

  std::string exchange(const std::string& line) { return session_->exchange(line); }
  // How far the peak has risen above the idle peak.
  std::uint64_t growth() const { return peak_resident_bytes(session_->pid()) - idle_peak_; }

 private:
  // The running server process. Every exchange and every peak reading goes through its pid.
  std::optional<Session> session_;
  // Peak resident bytes after the ping, subtracted by growth().
  std::uint64_t idle_peak_ = 0;
};

// 2,000,000 unique 100-byte documents give the bound 40 × 2,000,000 = 80,000,000 bytes of peak
// growth.
TEST(MemoryBounds, DedupFiguresOfTwoMillionUniqueDocumentsTakeAtMost40BytesEach) {
#ifdef TALVENMAR_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the peak";
#endif
  constexpr std::uint64_t DOCUMENTS = 2'000'000;
  ScratchDir tmp;
  const std::string archive = tmp.path() + "/archive";
  std::vector<Digest> digests(DOCUMENTS);
  // A 64-bit linear congruential step that wraps modulo 2^64 through unsigned arithmetic. It only
  // scatters the first half of each digest.
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (std::uint64_t k = 0; k < DOCUMENTS; ++k) {
    // Distinct digests in no particular order.
    state = state * 6364136223846793005 + 1442695040888963407;
    // Bytes 0 to 7 take the state's top byte first.
    for (int b = 0; b < 8; ++b) digests[k][b] = static_cast<std::uint8_t>(state >> (56 - 8 * b));
    // Bytes 8 to 15 hold k with the low byte first, so any two digests differ whatever the state
    // gives. For k = 1, byte 8 is 1 and bytes 9 to 15 are 0.
    for (int b = 0; b < 8; ++b) digests[k][8 + b] = static_cast<std::uint8_t>(k >> (8 * b));
  }
  // 100 bytes per document, so stored_bytes must come to 2,000,000 × 100 = 200,000,000.
  write_archive(archive, digests, 100);
  // Swapping with an empty vector releases the digests' storage in the test process before the
  // server is started.
  std::vector<Digest>().swap(digests);

  Server server(tmp, archive);
  // json::object() sends the arguments as {} rather than null.
  const std::string answer = server.exchange(tool_call(1, "archive_dedup_stats", json::object()));
  const json figures = json::parse(answer).at("result").at("structuredContent");
  EXPECT_EQ(figures["unique_blocks"], DOCUMENTS);
  EXPECT_EQ(figures["stored_bytes"], DOCUMENTS * 100);
  // Every digest is distinct, so nothing is deduplicated.
  EXPECT_EQ(figures["saved_bytes"], 0);
  const std::uint64_t growth = server.growth();
  RecordProperty("peak_growth_bytes", std::to_string(growth));
  EXPECT_LE(growth, 40 * DOCUMENTS);
}

// Every record has the same digest and a 17-byte size, the length of "the same document". The
// answer must count all 500,000 matches while the peak stays within 8 MiB.
TEST(MemoryBounds, FindingADocumentRecordedHalfAMillionTimesHoldsOnlyThePage) {
  constexpr std::uint64_t RECORDS = 500'000;
  ScratchDir tmp;
  const std::string archive = tmp.path() + "/archive";
  write_archive(archive, std::vector<Digest>(RECORDS, sha256("the same document")), 17);

  Server server(tmp, archive);
  // Starting after record 1000, the page must begin at 1001, hold 100 records and resume after
  // 1100.
  const json arguments = {{"payload", "the same document"}, {"after_record_id", 1000}};
  const json found = json::parse(
      server.exchange(tool_call(1, "archive_find", arguments)))["result"]["structuredContent"];
  EXPECT_EQ(found["total"], RECORDS);
  EXPECT_EQ(found["records"].size(), 100u);
  EXPECT_EQ(found["records"][0]["record_id"], 1001);
  EXPECT_EQ(found["next_after_record_id"], 1100);
  const std::uint64_t growth = server.growth();
  RecordProperty("peak_growth_bytes", std::to_string(growth));
  EXPECT_LE(growth, 8 * MiB);
}

// A 3,600,000-byte payload of 'q' is QR-encoded, and peak growth is bounded by three times the
// serialized frames.
TEST(MemoryBounds, QrEncodeAtItsCapTakesAtMostThreeTimesItsFramesText) {
  ScratchDir tmp;
  Server server(tmp);
  // About 14 MiB of frames text, near the 16 MiB a result may hold.
  const json arguments = {{"payload", std::string(3'600'000, 'q')}};
  const json result = json::parse(server.exchange(tool_call(1, "qr_encode", arguments)))["result"];
  // ASSERT stops the test if the tool reported an error, printing the first 300 characters instead
  // of indexing a missing result.
  ASSERT_FALSE(result.contains("isError")) << result.dump().substr(0, 300);
  const std::string frames_text = result["structuredContent"]["frames"].dump();
  EXPECT_GT(frames_text.size(), 13 * MiB);
  // The text content must parse to the same JSON as structuredContent, so the result carries the
  // frames twice.
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
            result["structuredContent"]);
  const std::uint64_t growth = server.growth();
  RecordProperty("peak_growth_bytes", std::to_string(growth));
  RecordProperty("frames_text_bytes", std::to_string(frames_text.size()));
  EXPECT_LE(growth, 3 * frames_text.size());
}

// About 40 MB of text: `element` repeated, comma-separated, in brackets.
std::string long_array(const std::string& element) {
  // The loop stops at the first size of at least 40,000,000. For element "0", 1 + 2n ≥ 40,000,000
  // gives n = 20,000,000 and 40,000,001 bytes, and the last comma becomes ']'. The reserve covers
  // that overshoot of one element and its comma.
  constexpr std::size_t BYTES = 40'000'000;
  std::string text = "[";
  text.reserve(BYTES + element.size() + 2);
  while (text.size() < BYTES) text.append(element).push_back(',');
  // Assumes at least one element was appended, so back() is a comma and never the opening bracket.
  text.back() = ']';
  return text;
}

// params is pasted in as raw text, so it may be deliberately malformed, as the unclosed case is.
std::string request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

// Lines of about 40 MB whose bulk a method never reads, reads as one string,
// or reads element by element, and the answer each gets.
struct LongLine {
  // Names the shape in the trace and in the recorded property.
  const char* name;
  // The whole request line sent to the server.
  std::string line;
  // The answer, or a part that tells it apart when it holds a hash.
  std::string answer;
};

std::vector<LongLine> long_lines() {
  // 40,000,000 bytes of 'p' as one JSON string, with no escapes.
  const std::string payload(40'000'000, 'p');
  const std::string numbers = long_array("0");
  std::string unclosed = request("ping", numbers);
  // The request ends in "]}", so size − 2 is the array's ']'. Without it the parser reaches the
  // final '}' at column unclosed.size(), which is the column the expected message names.
  unclosed.erase(unclosed.size() - 2, 1);  // the array's closing bracket
  // The exact answer to a ping with id 1.
  const std::string ping_answer = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string objects = long_array(R"({"b":[],"a":0})");
  // The echoed id comes back with keys in sorted order, so the expected text swaps each object to
  // a before b. Both patterns are 14 bytes, so replacing them in place keeps positions and the
  // step of 14 stays correct.
  std::string sorted_objects = objects;
  for (std::size_t at = 0; (at = sorted_objects.find(R"({"b":[],"a":0})", at)) != std::string::npos;
       at += 14) {
    sorted_objects.replace(at, 14, R"({"a":0,"b":[]})");
  }
  // Frames that all hold, each of an empty chunk: the tool reads every one.
  constexpr int FRAMES = 700'000;
  // Each frame gives its index, the total of 700,000, a crc32 of 0 and an empty chunk, so the
  // decoded payload is empty.
  std::string frames = "[";
  for (int i = 0; i < FRAMES; ++i) {
    frames += R"({"index":)" + std::to_string(i) + R"(,"total":)" + std::to_string(FRAMES) +
              R"(,"crc32":0,"chunk_hex":""},)";
  }
  frames.back() = ']';
  // Pictures that all pass the arguments' check, the first of which cannot
  // be read: every one is read before the first is looked at.
  constexpr int PICTURES = 1'150'000;
  // 1,150,000 entries with empty data. The expected answer names picture 1 of 1,150,000 at
  // images[0].
  std::string pictures = "[";
  for (int i = 0; i < PICTURES; ++i) pictures += R"({"data":"","mime_type":"image/png"},)";
  pictures.back() = ']';
  return {
      {"PingWithNumbers", request("ping", numbers), ping_answer},
      {"PingWithNestedArrays", request("ping", long_array("[[]]")), ping_answer},
      {"PingWithSmallObjects", request("ping", long_array(R"({"a":{}})")), ping_answer},
      {"ParseErrorAtTheEnd", unclosed,
       R"({"error":{"code":-32700,"message":"Parse error: expected `,` or `]` at line 1 column )" +
           std::to_string(unclosed.size()) + R"("},"id":null,"jsonrpc":"2.0"})"},
      {"IdOfNumbers", R"({"jsonrpc":"2.0","id":)" + numbers + R"(,"method":"ping"})",
       R"({"id":)" + numbers + R"(,"jsonrpc":"2.0","result":{}})"},
      {"IdOfSmallObjects", R"({"jsonrpc":"2.0","id":)" + objects + R"(,"method":"ping"})",
       R"({"id":)" + sorted_objects + R"(,"jsonrpc":"2.0","result":{}})"},
      {"ArrayInsteadOfARequest", numbers,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})"},
      {"InitializeWithLargeCapabilities",
       request("initialize",
               R"({"capabilities":{"roots":)" + numbers + R"(},"protocolVersion":"2025-03-26"})"),
       R"("protocolVersion":"2025-03-26")"},
      {"IngestOfALargeDocument",
       request("archive/ingest", R"({"payload":")" + payload + R"(","tags":)" + numbers + "}"),
       R"("record_id":1})"},
      {"ToolWithALargeString", tool_call(1, "archive_ingest", {{"payload", payload}}),
       R"(\"record_id\":1})"},
      {"FramesOfNumbers",
       request("tools/call", R"({"name":"qr_decode","arguments":{"frames":)" + numbers + "}}"),
       R"({"error":{"code":-32602,"message":"Invalid arguments for tool qr_decode: frames[0] )"
       R"(must be an object, not number"},"id":1,"jsonrpc":"2.0"})"},
      {"FramesOfEmptyObjects",
       request("tools/call",
               R"({"name":"qr_decode","arguments":{"frames":)" + long_array("{}") + "}}"),
       R"({"error":{"code":-32602,"message":"Invalid arguments for tool qr_decode: frames[0].index )"
       R"(is required"},"id":1,"jsonrpc":"2.0"})"},
      {"FramesThatAllHold",
       request("tools/call", R"({"name":"qr_decode","arguments":{"frames":)" + frames + "}}"),
       R"("structuredContent":{"payload":"","payload_hex":""}})"},
      {"PicturesThatAllPassTheCheck",
       request("tools/call",
               R"({"name":"qr_decode_images","arguments":{"images":)" + pictures + "}}"),
       "picture 1 of " + std::to_string(PICTURES) + " (images[0]) cannot be read"},
      {"ToolWithALargeUnknownArgument",
       request("tools/call", R"({"name":"archive_find","arguments":{"payload":"x","zz":)" +
                                 numbers + R"(,"page":{}}})"),
       R"({"error":{"code":-32602,"message":"Invalid arguments for tool archive_find: unknown )"
       R"x(argument page (archive_find takes payload, after_record_id, limit)"},"id":1,)x"
       R"("jsonrpc":"2.0"})"},
  };
}

// Each shape gets its own scratch directory and server, so peaks do not carry over. For a
// 40,000,001-byte line the bound is 320,000,008 + 16,777,216 = 336,777,224 bytes.
TEST(MemoryBounds, ReadingALongLineTakesAtMostEightTimesItsLengthAndSixteenMebibytes) {
#ifdef TALVENMAR_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the peak";
#endif
  for (const LongLine& shape : long_lines()) {
    SCOPED_TRACE(shape.name);
    ScratchDir tmp;
    Server server(tmp);
    const std::string answer = server.exchange(shape.line);
    // Answers that begin with '{' are compared whole. Any other expected answer need only appear
    // somewhere in the reply.
    if (shape.answer.starts_with("{")) {
      EXPECT_EQ(answer, shape.answer);
    } else {
      EXPECT_NE(answer.find(shape.answer), std::string::npos) << answer.substr(0, 300);
    }
    const std::uint64_t growth = server.growth();
    // The property name carries the shape's name, so each shape records its own growth.
    RecordProperty(std::string(shape.name) + "_peak_growth_bytes", std::to_string(growth));
    EXPECT_LE(growth, 8 * shape.line.size() + 16 * MiB);
  }
}

}  // namespace
}  // namespace talvenmar::testing
