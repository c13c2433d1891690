/*
 * Parses a method and request target into a Route, with no network or engine access. route_request
 * splits the target at the first '?' and matches the path exactly or by prefix. It builds the
 * route with `with`, applies the path's one method with `only`, and parses parameters strictly
 * with decimal, sha256_hex and for_each_parameter. An unparseable path gives a default kNotFound
 * Route, and a bad query gives kBadRequest. needed_scope then maps the route's kind to the scope
 * the caller checks against the token.
 */
#include "server/routes.hpp"

#include <charconv>

namespace talvenmar::server {
namespace {

// A decimal number without sign, leading zeros or anything after it.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // "0" passes, but "" and "007" fail. from_chars accepts no sign for an unsigned value, and a
  // value too large for 64 bits, such as "18446744073709551616", returns an error and so nullopt.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Digest> sha256_hex(std::string_view text) {
  // Needs exactly two hex characters per digest byte. Each pair is parsed on its own, upper or
  // lower case. The end check rejects a pair where only one digit parses, such as "0x".
  if (text.size() != 2 * DIGEST_SIZE) return std::nullopt;
  Digest digest{};
  for (std::size_t i = 0; i < DIGEST_SIZE; ++i) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(value);
  }
  return digest;
}

// `label` is a view, and every caller passes a string literal, which lives as long as the program.
Route with(RouteKind kind, std::string_view label) {
  Route route;
  route.kind = kind;
  route.label = label;
  return route;
}

// One method per path: `method` is it, else 405 naming it.
Route only(std::string_view method, std::string_view wanted, Route route) {
  if (method == wanted) return route;
  route.kind = RouteKind::kMethodNotAllowed;
  // `allow` views the literal the caller passed, as `label` does.
  route.allow = wanted;
  return route;
}

// Keeps the label and any parameters already parsed, so metrics count the 400 under the path's
// pattern.
Route bad(Route route, std::string problem) {
  route.kind = RouteKind::kBadRequest;
  route.problem = std::move(problem);
  return route;
}

// Calls `each(name, value)` for every "name=value" of a query; false when
// `each` refuses one.
template <typename Each>
bool for_each_parameter(std::string_view query, Each each) {
  // Pairs are split on '&'. Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped. A
  // pair without '=' fails the whole query. Values are passed undecoded and may be empty, and a
  // repeated name calls `each` again.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    if (!each(pair.substr(0, eq), pair.substr(eq + 1))) return false;
  }
  return true;
}

}  // namespace

std::optional<TileFile> parse_tile_file(std::string_view path) {
  constexpr std::string_view entries_prefix = "tile/entries/";
  TileFile file;
  std::optional<Tile> tile;
  // An entries path is rewritten into the level-0 hash-tile form so one parser handles both.
  // "tile/entries/005.p/7" is parsed as "tile/0/005.p/7" with `entries` set.
  if (path.starts_with(entries_prefix)) {
    file.entries = true;
    tile = parse_tile_path("tile/0/" + std::string(path.substr(entries_prefix.size())));
  } else {
    tile = parse_tile_path(path);
  }
  if (!tile) return std::nullopt;
  file.tile = *tile;
  // Only the one spelling that names the file: the parse above is lenient
  // in places a tile client never is.
  if (file.path() != path) return std::nullopt;
  return file;
}

Route route_request(std::string_view method, std::string_view target) {
  // Only the first '?' splits the target; later ones stay in the query.
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);

  if (path == "/healthz") return only(method, "GET", with(RouteKind::kHealth, "/healthz"));
  if (path == "/metrics") return only(method, "GET", with(RouteKind::kMetrics, "/metrics"));
  if (path == "/checkpoint") {
    return only(method, "GET", with(RouteKind::kCheckpoint, "/checkpoint"));
  }
  if (path.starts_with("/tile/")) {
    const std::optional<TileFile> file = parse_tile_file(path.substr(1));
    // A bad tile path is 404 for every method, because it is rejected before the method is
    // checked.
    if (!file) return Route{};
    Route route = with(RouteKind::kTile, file->entries ? "/tile/entries" : "/tile");
    route.tile = *file;
    return only(method, "GET", route);
  }
  if (path == "/mcp") {
    // /mcp takes two methods plus OPTIONS, so it does not go through `only`. Any other method is
    // 405 naming all three.
    if (method == "POST" || method == "DELETE") return with(RouteKind::kMcp, "/mcp");
    if (method == "OPTIONS") return with(RouteKind::kMcpPreflight, "/mcp");
    // The server sends nothing of its own: GET opens no stream.
    Route route = with(RouteKind::kMethodNotAllowed, "/mcp");
    route.allow = "POST, DELETE, OPTIONS";
    return route;
  }
  if (path == "/v1/status") return only(method, "GET", with(RouteKind::kStatus, "/v1/status"));
  if (path == "/v1/documents") {
    return only(method, "POST", with(RouteKind::kAddDocument, "/v1/documents"));
  }
  if (path == "/v1/consistency") {
    Route route = only(method, "GET", with(RouteKind::kConsistency, "/v1/consistency"));
    // The method is checked before the query, so a POST is 405 even when its query would not
    // parse.
    if (route.kind != RouteKind::kConsistency) return route;
    // Only "old" is read and other names are ignored; a repeated "old" keeps the last value.
    // "?old=5" gives number 5, while "?old=" and "?old=05" fail decimal and give 400, as does a
    // missing "old".
    bool old = false;
    const bool parsed =
        for_each_parameter(query, [&](std::string_view name, std::string_view value) {
          if (name != "old") return true;
          const std::optional<std::uint64_t> size = decimal(value);
          if (!size) return false;
          route.number = *size;
          old = true;
          return true;
        });
    if (!parsed || !old) return bad(route, "old: expected a decimal tree size (?old=N)");
    return route;
  }
  constexpr std::string_view documents = "/v1/documents/";
  if (path.starts_with(documents)) {
    const std::optional<Digest> digest = sha256_hex(path.substr(documents.size()));
    // The digest is checked before the method, so a malformed digest is 404 for any method.
    if (!digest) return Route{};
    Route route = only(method, "GET", with(RouteKind::kFindDocument, "/v1/documents/{sha256}"));
    route.digest = *digest;
    if (route.kind != RouteKind::kFindDocument) return route;
    std::string problem;
    // Names other than after_record_id and limit are ignored. The first bad value records its
    // problem and stops the walk. limit=1000 is accepted, while limit=0 and limit=1001 are
    // rejected.
    for_each_parameter(query, [&](std::string_view name, std::string_view value) {
      const std::optional<std::uint64_t> number = decimal(value);
      if (name == "after_record_id") {
        if (!number) problem = "after_record_id: expected a decimal record number";
        route.after_record_id = number.value_or(0);
      } else if (name == "limit") {
        if (!number || *number < 1 || *number > FIND_MAX_LIMIT) {
          problem = "limit: expected a number from 1 to " + std::to_string(FIND_MAX_LIMIT);
        }
        route.limit = number.value_or(FIND_DEFAULT_LIMIT);
      }
      return problem.empty();
    });
    if (!problem.empty()) return bad(route, problem);
    return route;
  }
  constexpr std::string_view records = "/v1/records/";
  if (path.starts_with(records)) {
    std::string_view rest = path.substr(records.size());
    RouteKind kind = RouteKind::kRecord;
    std::string_view label = "/v1/records/{n}";
    constexpr std::string_view proof = "/proof";
    // The "/proof" suffix is removed before the number is parsed, so "7/proof" gives kRecordProof
    // with number 7. "7/" and an empty rest fail decimal and give 404.
    if (rest.ends_with(proof)) {
      rest.remove_suffix(proof.size());
      kind = RouteKind::kRecordProof;
      label = "/v1/records/{n}/proof";
    }
    const std::optional<std::uint64_t> number = decimal(rest);
    if (!number) return Route{};
    Route route = only(method, "GET", with(kind, label));
    route.number = *number;
    return route;
  }
  return Route{};
}

// kMcp needs only read at this level; each message is checked again for write. Every kind not
// listed needs nothing, including the 404, 405 and 400 answers.
Need needed_scope(RouteKind kind, bool public_metrics) {
  switch (kind) {
    case RouteKind::kAddDocument:
      return Need::kWrite;
    case RouteKind::kMcp:  // and write for an ingest (mcp_needs_write)
    case RouteKind::kStatus:
    case RouteKind::kFindDocument:
    case RouteKind::kRecord:
    case RouteKind::kRecordProof:
    case RouteKind::kConsistency:
      return Need::kRead;
    case RouteKind::kMetrics:
      return public_metrics ? Need::kNothing : Need::kRead;
    default:
      return Need::kNothing;
  }
}

}  // namespace talvenmar::server
