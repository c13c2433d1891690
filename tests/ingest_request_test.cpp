/*
 * Tests read_ingest_request, a reader for one exact shape of archive/ingest request, against the
 * general path of parse_json and to_json_text. It also tests write_ingest_answer against a
 * response envelope built with nlohmann::json and rendered by to_json_text. The reader either
 * returns true with the id's JSON text and the decoded payload, or returns false and leaves its
 * output untouched so the text can go to the general reader. Every text it accepts must read
 * exactly as the general reader reads it.
 */
#include "bridge/ingest_request.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "bridge/json_reader.hpp"
#include "bridge/json_writer.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// What the general reader makes of `text` as an ingest request: the id's
// JSON text ("null" when absent) and params.payload.
IngestRequest general_reading(const json& request, std::string& id_text) {
  // An absent id renders as the text of a null json, so both readers give "null"; at() throws when
  // params or payload is missing, and get_ref throws unless payload is a string.
  const auto id = request.find("id");
  id_text = to_json_text(id == request.end() ? json() : *id);
  return {id_text, request.at("params").at("payload").get_ref<const std::string&>()};
}

TEST(IngestRequest, ReadsTheUsualShapesAsTheGeneralReaderDoes) {
  struct Case {
    std::string text;
    std::string id;
    std::string payload;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"archive/ingest","params":{"payload":"doc-7"}})", "7",
       "doc-7"},
      {R"({"jsonrpc": "2.0", "id": 0, "method": "archive/ingest", "params": {"payload": "a b"}})",
       "0", "a b"},
      {" {\t\"params\"\r:{ \"payload\" : \"\" } ,\"method\":\"archive/ingest\" , \"id\":\"x\" } ",
       R"("x")", ""},
      {R"({"method":"archive/ingest","params":{"payload":"no id"}})", "null", "no id"},
      {R"({"id":null,"method":"archive/ingest","params":{"payload":"p"}})", "null", "p"},
      {R"({"id":9999999999999999999,"method":"archive/ingest","params":{"payload":"p"}})",
       "9999999999999999999", "p"},
      // Characters beyond ASCII as they are (the text is UTF-8), and DEL.
      {"{\"id\":\"caf\u00e9 \u4e2d/\x7f\",\"method\":\"archive/ingest\","
       "\"params\":{\"payload\":\"\u00e9\U0001F600\"}}",
       "\"caf\u00e9 \u4e2d/\x7f\"", "\u00e9\U0001F600"},
      {R"({"jsonrpc":"1.0","method":"archive/ingest","id":"","params":{"payload":"p"}})", R"("")",
       "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IngestRequest read;
    ASSERT_TRUE(read_ingest_request(c.text, read));
    // The id keeps its JSON spelling, quotes included, so the string id x reads as "x" with its
    // quotes while member order, white space and jsonrpc vary.
    EXPECT_EQ(read.id, c.id);
    EXPECT_EQ(read.payload, c.payload);
    const json request = parse_json(c.text);
    // The method is checked on the general reading only, since IngestRequest carries no method.
    EXPECT_EQ(request.at("method"), "archive/ingest");
    std::string id_text;
    const IngestRequest general = general_reading(request, id_text);
    EXPECT_EQ(general.id, read.id);
    EXPECT_EQ(general.payload, read.payload);
  }
}

TEST(IngestRequest, LeavesEveryOtherTextToTheGeneralReader) {
  const std::string params = R"("params":{"payload":"p"})";
  const std::string method = R"("method":"archive/ingest")";
  // Among numeric ids, the 20-digit 10000000000000000000 is refused although it fits in 64 bits,
  // while the 19-digit 9999999999999999999 of the accepted cases reads; negative, fractional,
  // exponent and leading-zero ids are refused as well.
  const std::string cases[] = {
      // Escapes, in any string.
      R"({"id":1,"method":"archive/ingest","params":{"payload":"a\nb"}})",
      R"({"id":"\u0031","method":"archive/ingest","params":{"payload":"p"}})",
      R"({"id":1,"method":"archive\/ingest","params":{"payload":"p"}})",
      R"({"\u0069d":1,"method":"archive/ingest","params":{"payload":"p"}})",
      R"({"jsonrpc":"2.\u0030",)" + method + "," + params + "}",
      // Raw control characters, which the general reader refuses.
      "{\"id\":\"a\tb\"," + method + "," + params + "}",
      "{" + method + ",\"params\":{\"payload\":\"a\x01\"}}",
      // Other members, members given twice, members missing.
      R"({"id":1,"extra":0,)" + method + "," + params + "}",
      R"({"id":1,"id":2,)" + method + "," + params + "}",
      "{" + method + "," + params + "," + params + "}",
      "{" + method + "," + method + "," + params + "}",
      R"({"id":1,)" + method + "}",
      R"({"id":1,)" + params + "}",
      R"({"id":1,"method":"archive/ingest","params":{"payload":"p","x":1}})",
      R"({"id":1,"method":"archive/ingest","params":{}})",
      R"({"id":1,"method":"archive/ingest","params":{"payload":1}})",
      R"({"id":1,"method":"archive/ingest","params":["p"]})",
      // Other methods and other kinds of values.
      R"({"id":1,"method":"archive/verify",)" + params + "}",
      R"({"id":1,"method":"archive/ingestx",)" + params + "}",
      R"({"jsonrpc":2,)" + method + "," + params + "}",
      R"({"id":-1,)" + method + "," + params + "}",
      R"({"id":1.0,)" + method + "," + params + "}",
      R"({"id":1e3,)" + method + "," + params + "}",
      R"({"id":01,)" + method + "," + params + "}",
      R"({"id":18446744073709551616,)" + method + "," + params + "}",
      R"({"id":10000000000000000000,)" + method + "," + params + "}",
      R"({"id":true,)" + method + "," + params + "}",
      R"({"id":nul,)" + method + "," + params + "}",
      R"({"id":nullx,)" + method + "," + params + "}",
      R"({"id":[1],)" + method + "," + params + "}",
      // Broken or unfinished texts, which the general reader must describe.
      "{" + method + "," + params + ",}",
      "{" + method + "," + params + "} x",
      "{" + method + "," + params + "}}",
      "{" + method + "," + params,
      "{" + method + " " + params + "}",
      R"({"id" 1,)" + method + "," + params + "}",
      R"({"method":"archive/ingest","params":{"payload":"p})",
      "[" + method + "]",
      "",
      "{}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Seeded with a marker so that a refusal which wrote into the output would show.
    IngestRequest read{"untouched", "untouched"};
    EXPECT_FALSE(read_ingest_request(text, read));
    EXPECT_EQ(read.id, "untouched");
  }
}

TEST(IngestRequest, AnswersAreThoseOfTheGeneralWriter) {
  const std::string hash = "2cf24dba5fb0a30e26e83b2ac5b9e29e";
  const std::string ids[] = {
      "0",  "42", "9999999999999999999", "null", R"("")", "\"caf\u00e9 \x7f\"", R"({"a":[1,"b"]})",
      "-3", "1.5"};
  // Record ids include 0 and the largest uint64, the shortest and longest decimal forms.
  const std::uint64_t record_ids[] = {0, 1, 256, std::numeric_limits<std::uint64_t>::max()};
  for (const std::string& id : ids) {
    for (const std::uint64_t record_id : record_ids) {
      SCOPED_TRACE(id + " " + std::to_string(record_id));
      json envelope;
      // The envelope is built from the parsed id, so object, negative and fractional ids must come
      // out as to_json_text renders them.
      envelope["id"] = parse_json(id);
      envelope["jsonrpc"] = "2.0";
      envelope["result"]["hash"] = hash;
      envelope["result"]["record_id"] = record_id;
      // write_ingest_answer appends: the earlier text must remain in front of the answer.
      std::string answer = "earlier;";
      write_ingest_answer(id, hash, record_id, answer);
      EXPECT_EQ(answer, "earlier;" + to_json_text(envelope));
    }
  }
}

}  // namespace
}  // namespace talvenmar
