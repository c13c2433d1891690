/*
 * Builds the network service's options from command-line options, falling back to environment
 * settings, and refuses unsafe combinations before anything is served. Listen addresses, the
 * tokens file, the TLS pair and the allowed origins each come from an option or, when it is
 * absent, from a TALVENMAR_ variable. The safety checks run after this merging, so a setting
 * counts as much as an option. The archive is then mounted for writing and handed to
 * server::serve. Callbacks print the listening lines and the access log on standard error, tell a
 * service manager about readiness and stopping, and build the status object on demand.
 */
#include "talvenmar/serve_command.hpp"

#include <charconv>
#include <limits>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/service_notify.hpp"
#include "server/http_service.hpp"
#include "talvenmar/log_commands.hpp"

namespace talvenmar::people {
namespace {

// Used only when neither --listen nor TALVENMAR_LISTEN gives an address.
constexpr char DEFAULT_LISTEN[] = "127.0.0.1:8742";

// The comma-separated words of a setting, empty ones left out.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // Scanning up to and including the end lets the word after the last comma count. For "a,,b,"
  // this gives {"a", "b"}: empty words are dropped. Words are not trimmed, so " a" keeps its
  // space.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) words.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return words;
}

// An option's values, else its setting's, else nothing.
std::vector<std::string> option_or_setting(Session& session, std::string_view id,
                                           const char* setting) {
  std::vector<std::string> values;
  for (const std::string_view text : session.values().texts(id)) values.emplace_back(text);
  // The setting is read only when the option gave no value at all, and option values are not split
  // at commas.
  if (values.empty()) {
    if (const std::optional<std::string> text = session.variable(setting)) {
      values = comma_list(*text);
    }
  }
  return values;
}

std::optional<std::string> single_option_or_setting(Session& session, std::string_view id,
                                                    const char* setting) {
  if (const auto given = session.values().optional_text(id)) return std::string(*given);
  std::optional<std::string> value = session.variable(setting);
  // A variable set to an empty text counts as unset.
  if (value && value->empty()) value.reset();
  return value;
}

std::uint64_t max_document_bytes(Session& session) {
  const std::optional<std::string> value = session.variable("TALVENMAR_MAX_DOCUMENT_BYTES");
  // Unset means the server's default. A variable set to an empty text is refused below, unlike the
  // settings read by single_option_or_setting.
  if (!value) return server::DEFAULT_MAX_DOCUMENT_BYTES;
  std::uint64_t parsed = 0;
  const char* const end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, parsed);
  // from_chars stops at the first byte that is not a digit and reports overflow, so "10MB", " 5",
  // "-1", "0" and anything above 2^64-1 are all refused.
  if (value->empty() || ec != std::errc() || ptr != end || parsed == 0) {
    throw Error(ErrorKind::InvalidArgument,
                "TALVENMAR_MAX_DOCUMENT_BYTES must be a whole number of bytes from 1 to " +
                    std::to_string(std::numeric_limits<std::uint64_t>::max()));
  }
  return parsed;
}

}  // namespace

std::string serve_usage_error(const cmdline::Values& values) {
  // An empty text means no usage error. Only the options are checked here; settings are merged
  // later in run_serve.
  if (values.has("tls_cert") != values.has("tls_key")) {
    return "options '--tls-cert' and '--tls-key' must be given together";
  }
  if (values.flag("open") && values.has("tokens")) {
    return "options '--open' and '--tokens' cannot be used together";
  }
  return {};
}

int run_serve(Session& session) {
  const cmdline::Values& values = session.values();
  server::ServiceOptions options;
  std::vector<std::string> listen = option_or_setting(session, "listen", "TALVENMAR_LISTEN");
  if (listen.empty()) listen.emplace_back(DEFAULT_LISTEN);
  for (const std::string& text : listen) {
    options.listen.push_back(server::parse_listen_address(text));
  }
  const bool open = values.flag("open");
  // With --open the tokens file is not looked up, so a TALVENMAR_TOKENS_FILE setting is ignored
  // rather than refused.
  if (!open)
    options.tokens_path = single_option_or_setting(session, "tokens", "TALVENMAR_TOKENS_FILE");
  const std::optional<std::string> tls_cert =
      single_option_or_setting(session, "tls_cert", "TALVENMAR_TLS_CERT");
  const std::optional<std::string> tls_key =
      single_option_or_setting(session, "tls_key", "TALVENMAR_TLS_KEY");
  // Counted after options and settings are merged, so a certificate without a key is refused
  // whichever source gave it.
  if (tls_cert.has_value() != tls_key.has_value()) {
    throw Error(ErrorKind::InvalidArgument,
                "TLS needs both a certificate and its key (--tls-cert and --tls-key, or "
                "TALVENMAR_TLS_CERT and TALVENMAR_TLS_KEY)");
  }
  if (tls_cert) options.tls = server::TlsFiles{*tls_cert, *tls_key};
  // A tokens file is required unless --open was given.
  if (!open && !options.tokens_path) {
    throw Error(ErrorKind::InvalidArgument,
                "serving needs a tokens file: give --tokens FILE (or set TALVENMAR_TOKENS_FILE), "
                "or --open to let anyone who can reach a loopback address read and write");
  }
  // Loopback addresses pass. Any other address rejects --open outright and needs both TLS and a
  // tokens file; the first failing address names itself in the error.
  for (const server::ListenAddress& address : options.listen) {
    if (address.loopback) continue;
    const std::string shown = debug_quote(address.host + ":" + std::to_string(address.port));
    if (open) {
      throw Error(ErrorKind::InvalidArgument,
                  "--open is refused on " + shown + ", which is not a loopback address");
    }
    if (!tls_cert || !options.tokens_path) {
      throw Error(ErrorKind::InvalidArgument,
                  "listening on " + shown +
                      ", which is not a loopback address, needs TLS (--tls-cert and --tls-key) "
                      "and a tokens file");
    }
  }
  options.public_metrics = values.flag("public_metrics");
  options.allow_origins = option_or_setting(session, "allow_origin", "TALVENMAR_ALLOW_ORIGINS");
  options.settings = &session.settings();
  options.max_document_bytes = max_document_bytes(session);

  // The archive is mounted for writing only once every refusal above has passed.
  ArchiveService& engine = session.archive(MountAccess::Write);
  // The status object is rebuilt on each call; the problem flag it sets is not used here.
  options.status = [&session] {
    bool problem = false;
    return status_object(session, problem);
  };
  // All the "listening on" lines are written in one call, then readiness is announced.
  options.ready = [](const std::vector<std::string>& urls) {
    std::string text;
    for (const std::string& url : urls) text += "talvenmar: listening on " + url + "\n";
    write_all(2, text);
    // A service manager waiting (Type=notify) hears it once every address
    // takes connections.
    notify_service_manager("READY=1");
  };
  // A failed stopping notification becomes a warning, so it does not stop the service from
  // shutting down.
  options.stopping = [] {
    try {
      notify_service_manager("STOPPING=1");
    } catch (const Error& error) {
      warn(error.message());
    }
  };
  options.access_log = [](const std::string& line) { write_all(2, line + "\n"); };
  options.warn = [](const std::string& text) { warn(text); };
  return server::serve(engine, options);
}

}  // namespace talvenmar::people
