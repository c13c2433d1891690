/*
 * Implements IngestBatch's queueing, its per-request answers into answer_, the one-at-a-time
 * fallback and the reset between batches. Ids and copied payloads share the one string texts_, and
 * each Request keeps offsets into it rather than views, so a later append that reallocates texts_
 * leaves earlier requests readable.
 */
#include "bridge/ingest_batch.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "bridge/bridge_results.hpp"
#include "bridge/envelope.hpp"
#include "bridge/ingest_request.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/mcp_tools.hpp"

namespace talvenmar {

namespace {

// A batch's memory beyond this is given back once it has been answered.
constexpr std::size_t KEPT_TEXT_BYTES = 256 * 1024;

}  // namespace

void IngestBatch::add(std::string_view id, std::string_view payload, IngestAnswer answer,
                      bool borrowed) {
  // Example: id `1` and payload `abc` on an empty batch give id_at 0, id_size 1, payload_at 1,
  // payload_size 3; the next request starts at 4. A borrowed payload adds no bytes and keeps its
  // view instead.
  const std::size_t id_at = texts_.size();
  texts_.append(id);
  const std::size_t payload_at = texts_.size();
  if (!borrowed) texts_.append(payload);
  requests_.push_back({id_at, payload_at - id_at, payload_at, borrowed ? 0 : payload.size(), answer,
                       borrowed ? payload : std::string_view(), borrowed});
}

void IngestBatch::answer(std::size_t i, const IngestReceipt& receipt) {
  const Request& request = requests_[i];
  // Plain method answers go through write_ingest_answer, skipping the JSON value; a tool answer
  // wraps ingest_result's text as the tool's result inside the envelope.
  if (request.answer == IngestAnswer::METHOD_RESULT) {
    write_ingest_answer(id(request), receipt.hash, receipt.record_id, answer_);
    return;
  }
  open_result(id(request), answer_);
  write_tool_result(to_json_text(ingest_result(receipt)), answer_);
  close_result(answer_);
}

void IngestBatch::fail(std::size_t i, const Error& error) {
  const Request& request = requests_[i];
  if (request.answer == IngestAnswer::METHOD_RESULT) {
    // The engine's message may hold bytes that are not UTF-8, and write_error would throw on them,
    // so they become U+FFFD first.
    write_error(id(request), ENGINE_FAILURE, to_utf8_lossy(error.message()), answer_);
    return;
  }
  open_result(id(request), answer_);
  write_tool_failure(error, answer_);
  close_result(answer_);
}

void IngestBatch::try_alone(ArchiveService& archive, std::size_t i) {
  IngestReceipt receipt;
  // Only an Error becomes this request's answer; any other exception leaves to commit, which
  // clears the batch and rethrows.
  try {
    receipt = archive.add(payloads_[i]);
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
  // clear() alone keeps the capacity for the next batch; swapping with an empty string gives back
  // what a large batch grew beyond 256 KiB.
  if (texts_.capacity() > KEPT_TEXT_BYTES) std::string().swap(texts_);
}

}  // namespace talvenmar
