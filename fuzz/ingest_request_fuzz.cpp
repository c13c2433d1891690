// The bridge's direct reading of ingest requests against the general JSON
// reader: every text read directly must be one the general reader reads to
// an object with method "archive/ingest", the same id (as the answer writes
// it) and the same params.payload; the answer written directly must be the
// general writer's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "bridge/ingest_request.hpp"
#include "bridge/json_reader.hpp"
#include "bridge/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The bridge hands only UTF-8 lines to its readers.
  if (!talvenmar::is_valid_utf8(text)) return 0;
  talvenmar::IngestRequest read;
  if (!talvenmar::read_ingest_request(text, read)) return 0;

  std::string fault;
  const auto request = talvenmar::try_parse_json(text, fault);
  if (!request || !request->is_object()) std::abort();
  const auto method = request->find("method");
  if (method == request->end() || *method != "archive/ingest") std::abort();
  const auto id = request->find("id");
  const json id_value = id == request->end() ? json() : *id;
  if (talvenmar::to_json_text(id_value) != read.id) std::abort();
  const auto params = request->find("params");
  if (params == request->end() || !params->is_object()) std::abort();
  const auto payload = params->find("payload");
  if (payload == params->end() || !payload->is_string() ||
      payload->get_ref<const std::string&>() != read.payload) {
    std::abort();
  }

  const std::string hash = "0123456789abcdef0123456789abcdef";
  json envelope;
  envelope["id"] = id_value;
  envelope["jsonrpc"] = "2.0";
  envelope["result"]["hash"] = hash;
  envelope["result"]["record_id"] = size;
  std::string answer;
  talvenmar::write_ingest_answer(read.id, hash, size, answer);
  if (answer != talvenmar::to_json_text(envelope)) std::abort();
  return 0;
}
