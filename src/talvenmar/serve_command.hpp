// serve: the archive as a network service (server/http_service.hpp), with
// its options and settings, its start-up refusals and its texts on standard
// error: a "listening on" line per address once it serves, then one JSON
// access-log line per request.
#pragma once

#include <string>

#include "cmdline/values.hpp"
#include "talvenmar/session.hpp"

namespace talvenmar::people {

// serve [--listen ADDR:PORT]... [--tokens FILE | --open] [--tls-cert FILE
// --tls-key FILE] [--allow-origin ORIGIN]... [--public-metrics]: serves until
// SIGTERM or SIGINT (status 0), or until writes are refused after a failed
// flush (status 1). Refused before serving (Error, status 2): no tokens file
// and no --open; --open with a tokens file, or on an address that is not
// loopback; an address that is not loopback without TLS and tokens.
int run_serve(Session& session);
// --tls-cert and --tls-key go together.
std::string serve_usage_error(const cmdline::Values& values);

}  // namespace talvenmar::people
