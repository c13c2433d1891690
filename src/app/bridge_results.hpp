// What the bridge's methods and tools share: the context they run in, the
// error that carries a JSON-RPC code of its own, and the result objects of the
// archive operations.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/settings.hpp"
#include "engine/archive_engine.hpp"

namespace talvenmar {

// What a method works on: the run's engine, with exclusive access, and the
// run's settings.
struct BridgeContext {
  ArchiveEngine& engine;
  const Settings& settings;
};

// JSON-RPC's code for parameters a method cannot take.
inline constexpr int INVALID_PARAMS = -32602;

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

// The results of the two archive operations, as "archive/ingest" and the
// archive_ingest tool give them: {"hash", "record_id"} of the record appended
// for `payload` with INGEST_ACTION_CODE; and as "archive/verify" gives them:
// {"intact"}. Engine errors are thrown.
nlohmann::json ingest_result(ArchiveEngine& engine, std::string_view payload);
nlohmann::json verify_result(ArchiveEngine& engine);

}  // namespace talvenmar
