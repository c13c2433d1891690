// The service's routing and its tokens file on arbitrary bytes. A request
// routed to the published tree must name a tile by the one path that tile
// clients use for it, so that no other spelling reaches a file; every route
// names a known pattern; a tokens file is read or refused with Error, and a
// token it grants must be one of its lines.
//
// Input layout:
//   byte 0      the method: GET, POST, PUT or DELETE (low two bits)
//   the rest    up to the first LF: the request target; after it: a tokens
//               file, whose first line's rest is also presented as a token
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/access_tokens.hpp"
#include "server/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenmar::server;
  if (size == 0) return 0;
  static constexpr std::string_view HTTP_METHODS[] = {"GET", "POST", "PUT", "DELETE"};
  const std::string_view method = HTTP_METHODS[data[0] & 3];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t newline = rest.find('\n');
  const std::string_view target = rest.substr(0, newline);
  const std::string_view tokens_text =
      newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);

  const Route route = route_request(method, target);
  const std::string_view path = target.substr(0, target.find('?'));
  if (route.kind == RouteKind::kTile) {
    if ("/" + route.tile.path() != path) std::abort();
    if (!parse_tile_file(route.tile.path())) std::abort();
  }
  if (route.kind == RouteKind::kNotFound && route.label != "other") std::abort();
  if (route.kind != RouteKind::kNotFound && route.label == "other") std::abort();
  if (path.find("..") != std::string_view::npos || path.find('%') != std::string_view::npos) {
    if (route.kind == RouteKind::kTile || route.kind == RouteKind::kCheckpoint) std::abort();
  }

  try {
    const AccessTokens tokens = AccessTokens::parse(tokens_text, "fuzz");
    const std::string_view first = tokens_text.substr(0, tokens_text.find('\n'));
    const std::optional<Grant> grant = tokens.authenticate("Bearer " + std::string(first));
    if (grant && tokens.size() == 0) std::abort();
  } catch (const talvenmar::Error&) {
  }
  return 0;
}
