// What the bridge's methods and tools share: the context they run in, the
// error that carries a JSON-RPC code of its own, and the result objects of the
// archive operations.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/settings.hpp"
#include "bridge/envelope.hpp"
#include "optical/optical_frame_codec.hpp"
#include "proofs/solvency_prover.hpp"
#include "service/archive_service.hpp"

namespace talvenmar {

// What a client and the bridge have agreed in one session (one stdin/stdout
// run, or one connection's session of a network transport).
struct SessionState {
  // The protocol revision "initialize" answered with; empty before it.
  std::string protocol_version;
  // Whether the client has sent "notifications/initialized".
  bool initialized = false;
};

// What a method works on: the run's archive service, with exclusive access, the run's
// settings, and the state of the session the request came in (none for a
// request answered outside any session).
struct BridgeContext {
  ArchiveService& archive;
  const Settings& settings;
  SessionState* session = nullptr;
};

// Thrown by a bridge method to answer with a JSON-RPC error code of its own
// (such as invalid parameters) and a message; an Error thrown by the engine is
// answered with -32000 and the error's message instead.
class MethodError : public std::runtime_error {
 public:
  MethodError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The results of the bridge's methods and tools, members as named. Engine
// errors are thrown; none of them holds a key, seed or blinding value.
//
// As "archive/ingest" and the archive_ingest tool give it: {"hash",
// "record_id"} of a record appended.
nlohmann::json ingest_result(IngestReceipt receipt);

// How much of the chain audit's finding a result names.
enum class AuditDetail {
  VERDICT,       // {"intact"}, as "archive/verify" gives it
  FIRST_BROKEN,  // and "first_broken_record" (null when intact), as archive_verify gives it
};
// The chain audit of the engine's chronicle: "intact" when every link holds,
// "first_broken_record" the number of the first record whose link does not.
nlohmann::json audit_result(ArchiveService& archive, AuditDetail detail);
// A page of the records of `payload` (ArchiveService::find) and the verdict of
// the same pass: {"intact", "next_after_record_id" (null when no more
// follow), "records": [{"action_code", "record_id", "timestamp"}, ...],
// "total"}.
nlohmann::json find_result(ArchiveService& archive, std::string_view payload,
                           std::uint64_t after_record_id, std::size_t limit);
// {"dedup_ratio" (the 32-bit figure widened exactly to a double),
// "saved_bytes", "stored_bytes", "unique_blocks"}.
nlohmann::json dedup_stats_result(const DedupStats& stats);
// What the zk-prove report shows of a proof: {"audit_epoch", "commitment",
// "merkle_root", "statement", "verified"}.
nlohmann::json solvency_result(const SolvencyProof& proof, bool verified);
// Decoded bytes: {"payload": the bytes as a string when they are UTF-8, else
// null; "payload_hex": the bytes in lower-case hexadecimal}.
nlohmann::json decoded_result(std::string_view bytes);

}  // namespace talvenmar
