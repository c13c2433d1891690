// The answers of the service, as values apart from any socket: a status, a
// content type, a body and extra header fields. Engine replies run on the
// committer's thread (the engine's only user); published-tree replies read
// the archive directory's published files and nothing else.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chronicle/archive_directory.hpp"
#include "server/routes.hpp"
#include "service/archive_service.hpp"

namespace talvenmar::server {

struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;
};

// A JSON body (members in ascending name order) and a line feed.
Reply json_reply(unsigned status, const nlohmann::json& body);
// {"error": <text>} with `status`.
Reply error_reply(unsigned status, std::string_view text);

// The receipt of a recorded document: 201, Location /v1/records/{n}, and
// {"record_id","sha256","payload_hash","size","timestamp","time"}.
Reply receipt_reply(const IngestReceipt& receipt, const DocumentHashes& document);

// The replies of the /v1 reads (kStatus, kFindDocument, kRecord,
// kRecordProof, kConsistency). `status` gives what `status --json` prints.
// A record beyond the log or one that differs from the signed checkpoint is
// 404; an old size beyond the log 400; any other failure 500.
Reply engine_reply(ArchiveService& engine, const Route& route,
                   const std::function<nlohmann::json()>& status);

// GET /checkpoint and GET /tile/...: the published file, or 404 when it is
// missing (or is not what the published tree may hold: never another file).
// Full tiles may be kept forever by caches; the checkpoint for a few seconds.
Reply published_reply(const ArchiveDirectory& directory, const Route& route);

}  // namespace talvenmar::server
