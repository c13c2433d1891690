#include "bridge/ingest_batch.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "bridge/ingest_request.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/responder.hpp"

namespace talvenmar {

namespace {

// A batch's memory beyond this is given back once it has been answered.
constexpr std::size_t KEPT_TEXT_BYTES = 256 * 1024;

}  // namespace

void IngestBatch::add(std::string_view id, std::string_view payload) {
  const std::size_t id_at = texts_.size();
  texts_.append(id);
  add_payload(id_at, payload);
}

void IngestBatch::add(const nlohmann::json& request) {
  const std::size_t id_at = texts_.size();
  const auto id = request.find("id");
  write_json(id == request.end() ? nlohmann::json() : *id, texts_);
  std::string_view payload;
  const auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    const auto member = params->find("payload");
    if (member != params->end() && member->is_string()) {
      payload = member->get_ref<const std::string&>();
    }
  }
  add_payload(id_at, payload);
}

void IngestBatch::add_payload(std::size_t id_at, std::string_view payload) {
  const std::size_t payload_at = texts_.size();
  texts_.append(payload);
  requests_.push_back({id_at, payload_at - id_at, payload_at, payload.size()});
}

void IngestBatch::answer(std::size_t i, const IngestReceipt& receipt) {
  write_ingest_answer(id(requests_[i]), receipt.hash, receipt.record_id, answer_);
}

void IngestBatch::fail(std::size_t i, const Error& error) {
  answer_.append(R"({"error":{"code":)")
      .append(std::to_string(ENGINE_FAILURE))
      .append(R"(,"message":)");
  write_json(to_utf8_lossy(error.message()), answer_);
  answer_.append(R"(},"id":)").append(id(requests_[i])).append(R"(,"jsonrpc":"2.0"})");
}

void IngestBatch::try_alone(ArchiveEngine& engine, std::size_t i) {
  IngestReceipt receipt;
  try {
    receipt = engine.ingest(payloads_[i], INGEST_ACTION_CODE);
  } catch (const Error& error) {
    fail(i, error);
    return;
  }
  answer(i, receipt);
}

void IngestBatch::clear() {
  requests_.clear();
  payloads_.clear();
  texts_.clear();
  if (texts_.capacity() > KEPT_TEXT_BYTES) std::string().swap(texts_);
}

}  // namespace talvenmar
