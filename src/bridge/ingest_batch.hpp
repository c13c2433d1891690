// The one commit path of the bridge's ingests: the requests that append a
// document ("archive/ingest", and the archive_ingest tool) are queued here by
// whichever transport read them, their records go to the log in one append
// with one flush, and their answers are made only after it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "service/archive_service.hpp"

namespace talvenmar {

// How a queued ingest is answered from its receipt.
enum class IngestAnswer {
  // As "archive/ingest": the result {"hash", "record_id"}; a failure is the
  // error -32000 with the engine's message.
  METHOD_RESULT,
  // As a tools/call of archive_ingest: that result as the tool's text and
  // structured content; a failure is a result with "isError": true and the
  // engine's message as its text.
  TOOL_RESULT,
};

// Collects ingest requests, keeping copies of their ids and payloads, and
// carries them out together. The memory it takes is kept from one batch to
// the next, so that a batch of short requests allocates nothing once the
// first has been answered.
class IngestBatch {
 public:
  bool empty() const { return requests_.empty(); }

  // Queues a request: the id's JSON text as an answer writes it, the payload
  // to append, and how to answer. A `borrowed` payload is not copied: it
  // must stay as it is until the next commit.
  void add(std::string_view id, std::string_view payload,
           IngestAnswer answer = IngestAnswer::METHOD_RESULT, bool borrowed = false);

  std::size_t size() const { return requests_.size(); }
  // The payload of the `i`th request queued.
  std::string_view payload_at(std::size_t i) const { return payload(requests_[i]); }

  // For a transport that appends the payloads itself, with other records in
  // the same write: calls `emit` with each response made from `receipts`
  // (one per request, in order), or with `error` as each one's failure when
  // `receipts` is empty; leaves the batch empty.
  template <class Emit>
  void answer_from(std::span<const IngestReceipt> receipts, const Error& error, Emit&& emit) {
    try {
      for (std::size_t i = 0; i < requests_.size(); ++i) {
        answer_.clear();
        if (receipts.empty()) {
          fail(i, error);
        } else {
          answer(i, receipts[i]);
        }
        emit(answer_);
      }
    } catch (...) {
      clear();
      throw;
    }
    clear();
  }

  // Carries out the requests in order and calls `emit` with each response,
  // without its line feed, in turn, in the order they were added; leaves the
  // batch empty. `before_method`
  // is called before the engine is used: once for the batch, and once before
  // each request carried out on its own. Several requests are appended
  // together, and no response is made before all of them are; when that
  // fails, each is carried out on its own and answered as it would be alone:
  // its result, or an engine Error as code -32000 with the error's message.
  // Not after a failed flush of the log, though: the records may be lost
  // whatever a second flush reports, so each request gets that error.
  // A single request is carried out once, on its own. Any other exception
  // ends the batch: the requests not yet answered are dropped.
  template <class BeforeMethod, class Emit>
  void commit(ArchiveService& archive, BeforeMethod&& before_method, Emit&& emit) {
    if (requests_.empty()) return;
    try {
      payloads_.clear();
      for (const Request& request : requests_) payloads_.push_back(payload(request));
      bool together = false;
      std::optional<Error> flush_failure;
      before_method();
      if (requests_.size() > 1) {
        try {
          archive.add(payloads_, receipts_);
          together = true;
        } catch (const Error& error) {
          // Nothing was done: each is carried out on its own below, unless
          // the log's flush failed.
          if (archive.append_failure()) flush_failure = error;
        }
      }
      for (std::size_t i = 0; i < requests_.size(); ++i) {
        answer_.clear();
        if (together) {
          answer(i, receipts_[i]);
        } else if (flush_failure) {
          fail(i, *flush_failure);
        } else {
          if (requests_.size() > 1) before_method();
          try_alone(archive, i);
        }
        emit(answer_);
      }
    } catch (...) {
      clear();
      throw;
    }
    clear();
  }

 private:
  struct Request {
    std::size_t id_at, id_size;            // in texts_
    std::size_t payload_at, payload_size;  // in texts_, unless borrowed
    IngestAnswer answer;
    std::string_view borrowed;  // the payload when it is borrowed
    bool is_borrowed;
  };

  std::string_view id(const Request& request) const {
    return std::string_view(texts_).substr(request.id_at, request.id_size);
  }
  std::string_view payload(const Request& request) const {
    if (request.is_borrowed) return request.borrowed;
    return std::string_view(texts_).substr(request.payload_at, request.payload_size);
  }

  // Sets answer_ to the success response of request `i`.
  void answer(std::size_t i, const IngestReceipt& receipt);
  // Sets answer_ to the failure response to request `i` with the message of
  // `error`.
  void fail(std::size_t i, const Error& error);
  // Carries out request `i` on its own and sets answer_ to its response.
  void try_alone(ArchiveService& archive, std::size_t i);

  void clear();

  std::vector<Request> requests_;
  std::string texts_;  // the ids and payloads of requests_
  std::vector<std::string_view> payloads_;
  std::vector<IngestReceipt> receipts_;
  std::string answer_;
};

}  // namespace talvenmar
