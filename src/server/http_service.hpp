// The archive as an HTTP/1.1 service (Boost.Beast over Boost.Asio): the
// documents API under /v1, the published tree (/checkpoint, /tile/...),
// /healthz and /metrics, and the agent bridge at /mcp (mcp_endpoint.hpp). One thread runs every
// connection; the engine is used only by the committer's thread (committer.hpp).
//
// Limits: headers 16 KiB (431 beyond) and within 10 s of a connection's
// start; a document's body at most `max_document_bytes` (413, nothing
// recorded), arriving at 64 KiB/s or faster after its first 10 s; a
// keep-alive connection closes after 60 s without a request.
//
// SIGTERM and SIGINT stop the service: no new connection is accepted, idle
// ones close, requests already read are answered, then the final checkpoint
// is published. SIGHUP reads the tokens file and the TLS certificate and key
// again (what cannot be read leaves what is in force, and is reported).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/settings.hpp"
#include "server/access_tokens.hpp"
#include "service/archive_service.hpp"

namespace talvenmar::server {

// An address to listen on: an IPv4 or IPv6 address (or "localhost") and a
// port, 0 for one the system picks.
struct ListenAddress {
  std::string host;  // as given, without the brackets of an IPv6 address
  std::uint16_t port = 0;
  bool loopback = false;
};

// Parses "ADDR:PORT" ("127.0.0.1:8742", "[::1]:8742", "localhost:8742").
// Throws Error (InvalidArgument) naming the text for anything else.
ListenAddress parse_listen_address(std::string_view text);

inline constexpr std::uint64_t DEFAULT_MAX_DOCUMENT_BYTES = std::uint64_t{1} << 30;

// A TLS certificate chain and its private key, PEM files.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

struct ServiceOptions {
  std::vector<ListenAddress> listen;
  // HTTPS on every address, TLS 1.2 or later; none: plain HTTP.
  std::optional<TlsFiles> tls;
  // The tokens file; without one every request is served (--open).
  std::optional<std::string> tokens_path;
  bool public_metrics = false;
  // Browser origins that may use /mcp besides the listen addresses' own
  // ("http://localhost:PORT" and "http://127.0.0.1:PORT" for a loopback
  // one); a request without Origin is served.
  std::vector<std::string> allow_origins;
  // The run's settings, for the agent bridge's sessions (its longest
  // message, TALVENMAR_MAX_LINE_BYTES, bounds a /mcp body); none: the
  // defaults.
  const Settings* settings = nullptr;
  // Called once when the service starts to stop (a signal, or writes
  // refused), before it answers what it accepted.
  std::function<void()> stopping;
  std::uint64_t max_document_bytes = DEFAULT_MAX_DOCUMENT_BYTES;
  // What GET /v1/status answers; called on the committer's thread.
  std::function<nlohmann::json()> status;
  // Called once every address listens, with their URLs ("http://ADDR:PORT"
  // or "https://...",
  // the port the system picked for 0).
  std::function<void(const std::vector<std::string>& urls)> ready;
  // One access-log line (a JSON object, no line feed) per request answered.
  std::function<void(const std::string& line)> access_log;
  // A problem worth telling the operator that does not stop the service.
  std::function<void(const std::string& text)> warn;
};

// Runs the service until SIGTERM or SIGINT, or until writes are refused
// after a failed flush (answering what was accepted first). Answers the exit
// status: 0 after a signal, 1 after refused writes. Throws Error when an
// address cannot be listened on or the tokens file cannot be used, before
// anything is served.
int serve(ArchiveService& engine, const ServiceOptions& options);

}  // namespace talvenmar::server
