// The usual shape of an "archive/ingest" request, read straight from its text
// without building a JSON value, and the answer to it written straight as
// text: the bridge's path for the lines that make up bursts of ingests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvenmar {

// An ingest request as it stands in its line; both views point into the text.
struct IngestRequest {
  // The id's JSON text exactly as an answer writes it: its digits, a string
  // with its quotation marks, or "null" when the request has no id.
  std::string_view id;
  std::string_view payload;  // params.payload, its bytes as they stand
};

// Reads `text` (valid UTF-8) when it is one JSON object whose members are
// "method": "archive/ingest" and "params": {"payload": <string>}, and at most
// "jsonrpc": <string> and "id": <string, null, or an integer from 0 to
// 19 digits long> besides, each given once, in any order, with JSON white
// space anywhere between tokens and none of its strings holding an escape
// sequence. Returns false for every other text, which the general reader
// then reads; a text read here is one the general reader reads to an object
// with the same method, id and payload. Touches `request` only on success.
bool read_ingest_request(std::string_view text, IngestRequest& request);

// Appends the response to an ingest that succeeded, exactly as the general
// writer makes it: {"id":<id>,"jsonrpc":"2.0","result":{"hash":"<hash>",
// "record_id":<record_id>}}. `id` is JSON text as in IngestRequest and
// `hash` needs no escapes (hexadecimal digits).
void write_ingest_answer(std::string_view id, std::string_view hash, std::uint64_t record_id,
                         std::string& out);

}  // namespace talvenmar
