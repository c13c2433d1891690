// Routing of the service's requests: what each target names, with its
// parameters, and the strictness that keeps the published tree to its own
// files.
#include <gtest/gtest.h>

#include "server/routes.hpp"

namespace talvenmar::server {
namespace {

// Checks route_request, which maps a method and a target to a Route kind, a label and parsed
// parameters, and parse_tile_file, which accepts a tile path only in one exact spelling. The first
// test covers each endpoint, wrong methods, numbers at the edge of 64 bits and query parameters. A
// wrong method gives kMethodNotAllowed but keeps the route's label, and every unknown target is
// labelled "other". The second test gives well-formed tile paths with their decoded level, index
// and width, then a list of near misses that must all be refused.
TEST(ServerRoutes, TargetsNameTheirRouteAndParameters) {
  const struct {
    const char* method;
    const char* target;
    RouteKind kind;
    std::string_view label;
  } kCases[] = {
      {"GET", "/healthz", RouteKind::kHealth, "/healthz"},
      {"GET", "/metrics", RouteKind::kMetrics, "/metrics"},
      {"GET", "/checkpoint", RouteKind::kCheckpoint, "/checkpoint"},
      {"GET", "/tile/0/x001/234", RouteKind::kTile, "/tile"},
      {"GET", "/tile/entries/005.p/7", RouteKind::kTile, "/tile/entries"},
      {"POST", "/v1/documents", RouteKind::kAddDocument, "/v1/documents"},
      {"GET", "/v1/documents", RouteKind::kMethodNotAllowed, "/v1/documents"},
      {"POST", "/v1/records/5", RouteKind::kMethodNotAllowed, "/v1/records/{n}"},
      {"GET", "/v1/records/0", RouteKind::kRecord, "/v1/records/{n}"},
      {"GET", "/v1/records/18446744073709551615/proof", RouteKind::kRecordProof,
       "/v1/records/{n}/proof"},
      {"GET", "/v1/records/18446744073709551616", RouteKind::kNotFound, "other"},
      {"GET", "/v1/records/05", RouteKind::kNotFound, "other"},
      {"GET", "/v1/records/-1", RouteKind::kNotFound, "other"},
      {"GET", "/v1/consistency?old=3", RouteKind::kConsistency, "/v1/consistency"},
      {"GET", "/v1/consistency", RouteKind::kBadRequest, "/v1/consistency"},
      {"GET", "/v1/consistency?old=", RouteKind::kBadRequest, "/v1/consistency"},
      {"GET", "/v1/documents/ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
       RouteKind::kFindDocument, "/v1/documents/{sha256}"},
      {"GET", "/v1/documents/abcd", RouteKind::kNotFound, "other"},
      {"GET", "/v1/status?pretty=1", RouteKind::kStatus, "/v1/status"},
      {"GET", "/v1/status/", RouteKind::kNotFound, "other"},
      {"GET", "/", RouteKind::kNotFound, "other"},
      {"POST", "/mcp", RouteKind::kMcp, "/mcp"},
      {"DELETE", "/mcp", RouteKind::kMcp, "/mcp"},
      {"OPTIONS", "/mcp", RouteKind::kMcpPreflight, "/mcp"},
      {"GET", "/mcp", RouteKind::kMethodNotAllowed, "/mcp"},
      {"POST", "/mcp/", RouteKind::kNotFound, "other"},
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and is accepted. One more overflows
  // and names nothing, as do a leading zero and a minus sign.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Route route = route_request(c.method, c.target);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.label, c.label);
  }
  // old is found among other query parameters, not only when it comes first.
  EXPECT_EQ(route_request("GET", "/v1/consistency?x=1&old=12").number, 12u);
  EXPECT_EQ(route_request("GET", "/v1/records/77/proof").number, 77u);
  const Route page =
      route_request("GET", "/v1/documents/" + std::string(64, 'a') + "?after_record_id=9&limit=5");
  EXPECT_EQ(page.after_record_id, 9u);
  EXPECT_EQ(page.limit, 5u);
  // A document lookup takes paging parameters after_record_id and limit. A limit of 0 is refused
  // as a bad request rather than routed.
  EXPECT_EQ(route_request("GET", "/v1/documents/" + std::string(64, 'a') + "?limit=0").kind,
            RouteKind::kBadRequest);
}

// Only the spelling a tile client uses names a tile; every other one, and
// anything that could climb out of the tile directory, names nothing.
TEST(ServerRoutes, TilePathsAreParsedStrictly) {
  const struct {
    const char* path;
    bool entries;
    int level;
    std::uint64_t n;
    int width;
  } kGood[] = {
      {"tile/0/000", false, 0, 0, 256},
      {"tile/3/x001/x234/067.p/255", false, 3, 1234067, 255},
      {"tile/entries/x999/999.p/1", true, 0, 999999, 1},
      {"tile/63/000", false, 63, 0, 256},
  };
  // Worked example: tile/3/x001/x234/067.p/255 joins the three-digit groups 001, 234 and 067 into
  // n = 1234067 at level 3, and .p/255 gives a partial width of 255. Without .p the width is 256.
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.path);
    const std::optional<TileFile> file = parse_tile_file(c.path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->entries, c.entries);
    EXPECT_EQ(file->tile.level, c.level);
    EXPECT_EQ(file->tile.n, c.n);
    EXPECT_EQ(file->tile.width, c.width);
  }
  // Refused here: a leading x group of zero, leading zeros in the level or the width, level 64,
  // widths of 0 or 256, groups not exactly three digits, empty or dot segments, percent-encoding,
  // an entries tile with a level, a four-digit x group, too many groups, trailing slashes, .p
  // without a width, and an unknown kind.
  for (const char* path : {"tile/0/x000/000",
                           "tile/00/000",
                           "tile/64/000",
                           "tile/0/000.p/256",
                           "tile/0/000.p/0",
                           "tile/0/000.p/07",
                           "tile/0/00",
                           "tile/0/0000",
                           "tile/0/000/",
                           "tile//0/000",
                           "tile/0/../000",
                           "tile/0/./000",
                           "tile/entries/../tree.hashes",
                           "tile/%30/000",
                           "tile/entries/0/000",
                           "tile/1/x1000/000",
                           "tile/0/x001/x002/x003/x004/x005/x006/x007/000",
                           "tile/0/000.p/1/",
                           "tile/0/000.p",
                           "tile/data/000"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(parse_tile_file(path).has_value());
  }
}

}  // namespace
}  // namespace talvenmar::server
