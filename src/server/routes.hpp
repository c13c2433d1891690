// Routing of the service's requests: a pure function from a method and a
// request target to what is asked for, with its parameters parsed strictly.
// Paths are matched byte for byte, never decoded: a path spelled with "%",
// "..", "." or doubled slashes matches nothing and is answered 404.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "evidence/tile_reader.hpp"

namespace talvenmar::server {

enum class RouteKind {
  kNotFound,
  kMethodNotAllowed,  // a known path, another method (Allow in `allow`)
  kBadRequest,        // a known path whose query does not parse (`problem`)
  kHealth,            // GET /healthz
  kMetrics,           // GET /metrics
  kStatus,            // GET /v1/status
  kAddDocument,       // POST /v1/documents
  kFindDocument,      // GET /v1/documents/{sha256}[?after_record_id=N&limit=N]
  kRecord,            // GET /v1/records/{n}
  kRecordProof,       // GET /v1/records/{n}/proof
  kConsistency,       // GET /v1/consistency?old=N
  kCheckpoint,        // GET /checkpoint
  kTile,              // GET /tile/... (a hash tile or an entry bundle)
  kMcp,               // POST or DELETE /mcp
  kMcpPreflight,      // OPTIONS /mcp (a browser's CORS preflight)
};

// The largest page of a document's records, and the default one.
inline constexpr std::uint64_t FIND_DEFAULT_LIMIT = 100;
inline constexpr std::uint64_t FIND_MAX_LIMIT = 1000;

struct Route {
  RouteKind kind = RouteKind::kNotFound;
  // The route's pattern, for metrics and the access log ("/v1/records/{n}");
  // "other" for a path that matches nothing.
  std::string_view label = "other";
  std::uint64_t number = 0;  // the record's number, or the old size
  std::uint64_t after_record_id = 0;
  std::uint64_t limit = FIND_DEFAULT_LIMIT;
  Digest digest{};
  TileFile tile;
  std::string_view allow;  // kMethodNotAllowed
  std::string problem;     // kBadRequest
};

// HEAD is taken as GET by the caller before it asks.
Route route_request(std::string_view method, std::string_view target);

// The scope a route needs; nothing for the published tree, /healthz, and
// /metrics when `public_metrics`.
enum class Need { kNothing, kRead, kWrite };
Need needed_scope(RouteKind kind, bool public_metrics);

// The file a tile path names ("tile/8/0/x001/234", "tile/entries/005.p/7",
// without a leading slash), exactly as tlog-tiles spells it; nothing for any
// other spelling of it or anything else.
std::optional<TileFile> parse_tile_file(std::string_view path);

}  // namespace talvenmar::server
