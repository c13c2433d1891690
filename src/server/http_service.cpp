/*
 * Serves the archive over HTTP/1.1, plain or TLS, on a single io_context thread. Service binds the
 * listeners and holds the token table, the TLS context, the allowed origins, the set of open
 * connections and the Committer that alone uses the engine. Each Connection reads a header, checks
 * origin and token, then answers at once, streams a document's body into a hasher and submits its
 * hashes, or hands /mcp messages and engine reads to the committer, whose answers come back by
 * posts onto the io_context. SIGHUP reloads tokens and TLS; SIGINT or SIGTERM stop accepting and
 * close idle connections, and run returns once all are closed.
 */
#include "server/http_service.hpp"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/utc_time.hpp"
#include "bridge/json_writer.hpp"
#include "server/committer.hpp"
#include "server/mcp_endpoint.hpp"
#include "server/metrics.hpp"
#include "server/replies.hpp"
#include "server/routes.hpp"

namespace talvenmar::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The 431 answer's message states this size as 16 KiB.
constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;
// The body of a request other than a document: the service reads none.
constexpr std::uint64_t OTHER_BODY_LIMIT = 64 * 1024;
// Allowed for the first request's header, and for a TLS handshake.
constexpr auto HEADER_TIME = 10s;
// Allowed between kept-alive requests and for writing an answer.
constexpr auto IDLE_TIME = 60s;
// How long linger_close reads and drops what the client still sends.
constexpr auto LINGER_TIME = 2s;
// A body gets its first 10 s, then must keep up 64 KiB a second.
constexpr auto BODY_GRACE = 10s;
constexpr std::uint64_t BODY_BYTES_PER_SECOND = 64 * 1024;

// How long a body that has `received` bytes so far may take for them, past
// its grace: a second for every 64 KiB received, plus one, so that a client
// that keeps the pace never times out.
std::chrono::milliseconds body_allowance(std::uint64_t received) {
  // Each whole 64 KiB counts a second, plus one, and the remainder a share in milliseconds: 0
  // bytes allow 1000 ms, 65536 allow 2000 ms, and 98304 allow 2000 + 32768 × 1000 / 65536 = 2500
  // ms. With BODY_GRACE added from the body's start, a client at exactly 64 KiB a second keeps
  // about 11 s ahead of its deadline.
  return std::chrono::milliseconds((received / BODY_BYTES_PER_SECOND + 1) * 1000 +
                                   (received % BODY_BYTES_PER_SECOND) * 1000 /
                                       BODY_BYTES_PER_SECOND);
}

// A document's body, hashed as it streams in and never kept.
struct DocumentBody {
  // size counts the body's bytes so far; read_document_part sets each deadline from it.
  struct value_type {
    std::unique_ptr<DocumentHasher> hasher = std::make_unique<DocumentHasher>();
    std::uint64_t size = 0;
  };

  // Meets Beast's body-reader shape: put takes every byte offered and returns their count, so the
  // parser never offers the same bytes twice, and no byte is stored.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    // The Content-Length is not used here; the parser's body_limit bounds the size.
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        body_.hasher->update(buffer.data(), buffer.size());
        taken += buffer.size();
      }
      body_.size += taken;
      ec = {};
      return taken;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// An origin as browsers send it, in lower case, without a trailing slash.
std::string origin_key(std::string_view origin) {
  std::string key(origin);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (key.ends_with('/')) key.pop_back();
  return key;
}

const Settings& default_settings() {
  // Built once, on first use, and shared by every caller.
  static const Settings settings;
  return settings;
}

std::string endpoint_url(const tcp::endpoint& endpoint, bool tls = false) {
  const asio::ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(endpoint.port());
}

class Service;

// What the service asks of every connection, plain or TLS.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection when it waits between requests; one whose request
  // is read closes once it is answered.
  virtual void close_if_idle() = 0;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One client connection: (for TLS, the handshake,) read a request's header,
// route it, read its body when it has one, answer, and again while the
// connection is kept alive.
template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(tcp::socket socket, Service& service);
  Connection(tcp::socket socket, Service& service, std::shared_ptr<asio::ssl::context> tls);
  ~Connection() override;
  void start();
  void close_if_idle() override;

 private:
  void read_header();
  void on_header(beast::error_code ec);
  void read_document();
  void read_document_part();
  void on_document_part(beast::error_code ec);
  void read_other_body(std::uint64_t limit);
  void read_other_part();
  void dispatch();
  void dispatch_mcp();
  void answer(Reply reply);
  void on_written(beast::error_code ec, unsigned status, std::size_t bytes);
  // Ends the connection after an answer that closes it: the client may still
  // be sending (a body refused before it was read), and closing at once
  // would reset the connection before it reads the answer. What it sends
  // for at most two seconds is read and dropped first.
  void linger_close();
  void drain();
  void close();
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  using std::enable_shared_from_this<Connection<Stream>>::shared_from_this;

  // Declared before stream_, so it is set when stream_'s initializer dereferences it and destroyed
  // only after stream_.
  std::shared_ptr<asio::ssl::context> tls_;  // kept while the stream uses it
  Stream stream_;
  beast::flat_buffer buffer_;
  Service& service_;
  // header_ reads the header and then moves into document_ for a document's body or other_ for any
  // other body; read_header resets the latter two before each request.
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<DocumentBody>> document_;
  std::optional<http::request_parser<http::string_body>> other_;
  // async_write reads the message in place, so these hold it until the write's handler runs.
  std::shared_ptr<void> interim_;   // a 100 Continue being written
  std::shared_ptr<void> response_;  // the answer being written
  // The first request gets HEADER_TIME for its header, later ones IDLE_TIME.
  bool first_ = true;
  bool busy_ = false;  // from a request's header to its answer
  bool keep_alive_ = false;
  // Set at the header's arrival, for the access log's duration.
  Clock::time_point started_;
  // Each part's deadline is measured from here.
  Clock::time_point body_started_;
  std::string method_;
  Route route_;
  // Named in the access log; set even when the token then lacks the scope.
  std::optional<std::string> token_name_;
  // Passed to the bridge with each /mcp request; open access sets it.
  bool may_write_ = false;
  // The allowed Origin of a /mcp request, echoed in its answer's CORS fields.
  std::optional<std::string> cors_origin_;
};

class Service {
 public:
  // The committer calls on_refused on its own thread; the post moves the stop onto the io_context
  // thread, where the connection set is used, and run then returns status 1.
  Service(ArchiveService& engine, const ServiceOptions& options)
      : engine_(engine),
        options_(options),
        mcp_(engine, options.settings ? *options.settings : default_settings()),
        committer_(engine, metrics_, [this] {
          asio::post(io_, [this] {
            exit_status_ = 1;
            stop();
          });
        }) {
    // Loaded after the committer's thread has started: if either load throws, the members already
    // built are destroyed and the committer's destructor stops its thread.
    if (options.tokens_path) tokens_ = AccessTokens::load(*options.tokens_path);
    if (options.tls) tls_ = load_tls(*options.tls);
  }

  int run() {
    // Raised before any accept, so connections may use up to the hard limit.
    raise_descriptor_limit();
    std::vector<std::string> urls;
    // Each address is bound before ready hears its URL; a requested port 0 comes back as the port
    // picked.
    for (const ListenAddress& address : options_.listen) {
      urls.push_back(listen(address));
      allow_own_origins(address, urls.back());
    }
    // Configured origins join the service's own in the same normalised set.
    for (const std::string& origin : options_.allow_origins) origins_.insert(origin_key(origin));
    signals_.async_wait([this](beast::error_code ec, int signal) { on_signal(ec, signal); });
    if (options_.ready) options_.ready(urls);
    // Returns once nothing is left to run: acceptors closed, every connection ended and no work
    // guard held for a committer answer.
    io_.run();
    // Every connection is answered and closed: the committer answers what
    // is left (nothing) and publishes the final checkpoint.
    committer_.stop();
    return exit_status_;
  }

  void stop() {
    // A second stop, from another signal or a refusal, does nothing.
    if (stopping_) return;
    stopping_ = true;
    if (options_.stopping) options_.stopping();
    signals_.cancel();
    // Closing completes the pending async_accept with an error; its handler sees stopping_ and
    // accepts no more.
    for (auto& acceptor : acceptors_) {
      beast::error_code ignored;
      acceptor->close(ignored);
    }
    for (auto& timer : retry_timers_) timer->cancel();
    // close_if_idle may end a connection, which leaves the set: a copy.
    const std::vector<ConnectionBase*> open(connections_.begin(), connections_.end());
    // Busy connections finish their request: answer drops keep-alive while stopping, and
    // read_header closes instead of waiting.
    for (ConnectionBase* connection : open) connection->close_if_idle();
  }

  bool stopping() const { return stopping_; }
  asio::io_context& io() { return io_; }
  Committer& committer() { return committer_; }
  Metrics& metrics() { return metrics_; }
  const ServiceOptions& options() const { return options_; }
  ArchiveService& engine() { return engine_; }

  // Called from a connection's constructor and destructor, so the set holds only connections that
  // still exist.
  void add(ConnectionBase* connection) {
    connections_.insert(connection);
    metrics_.connection_opened();
  }
  void remove(ConnectionBase* connection) {
    connections_.erase(connection);
    metrics_.connection_closed();
  }

  // Whom an Authorization header names; nothing when it names no one.
  std::optional<Grant> authenticate(std::string_view authorization) const {
    const std::lock_guard lock(tokens_mutex_);
    // With no tokens file there is no table, and on_header never asks, since open_access is then
    // true.
    return tokens_ ? tokens_->authenticate(authorization) : std::nullopt;
  }
  bool open_access() const { return !options_.tokens_path.has_value(); }

  // Whether a browser at `origin` may use /mcp.
  bool origin_allowed(std::string_view origin) const {
    return origins_.contains(origin_key(origin));
  }
  // Used only on the committer's thread.
  McpEndpoint& mcp() { return mcp_; }
  std::uint64_t max_mcp_bytes() const {
    return options_.settings ? options_.settings->max_line_bytes : DEFAULT_MAX_LINE_BYTES;
  }

  // The checkpoint's age in seconds, from the published file's time.
  std::optional<double> checkpoint_age() const {
    // No directory means nothing is published, so there is no age.
    const ArchiveDirectory* directory = engine_.directory();
    if (directory == nullptr) return std::nullopt;
    try {
      const std::optional<struct stat> st = directory->status("checkpoint");
      if (!st) return std::nullopt;
      // A file time in the future reads as age 0.
      const double age = static_cast<double>(std::time(nullptr) - st->st_mtime);
      return age < 0 ? 0 : age;
    } catch (const Error&) {
      return std::nullopt;
    }
  }

 private:
  std::string listen(const ListenAddress& address) {
    beast::error_code ec;
    // Only the literal name localhost is mapped, to IPv4 loopback; other names fail make_address.
    const std::string host = address.host == "localhost" ? "127.0.0.1" : address.host;
    const asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) throw Error(ErrorKind::InvalidArgument, "cannot listen on " + debug_quote(host));
    const tcp::endpoint endpoint(ip, address.port);
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    auto fail = [&](const char* what) {
      return Error(ErrorKind::Io, "cannot " + std::string(what) + " " + endpoint_url(endpoint) +
                                      ": " + ec.message());
    };
    acceptor->open(endpoint.protocol(), ec);
    if (ec) throw fail("listen on");
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    // An IPv6 listener takes IPv6 only, so an IPv4 listener on the same port can bind beside it.
    if (ip.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) throw fail("bind");
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail("listen on");
    // Read back from the acceptor, so a port 0 is reported as the port the system picked.
    const std::string url = endpoint_url(acceptor->local_endpoint(), tls_ != nullptr);
    tcp::acceptor& accepting = *acceptor;
    // Acceptors and timers are held by unique_ptr, so the references accept captures stay valid as
    // the vectors grow.
    acceptors_.push_back(std::move(acceptor));
    retry_timers_.push_back(std::make_unique<asio::steady_timer>(io_));
    accept(accepting, *retry_timers_.back());
    return url;
  }

  // The origins of pages served from `url` (as bound, its port picked), and
  // for a loopback address those of localhost and 127.0.0.1 on its port.
  void allow_own_origins(const ListenAddress& address, const std::string& url) {
    origins_.insert(origin_key(url));
    const std::string scheme = url.substr(0, url.find("://") + 3);
    const std::string port = url.substr(url.rfind(':'));
    if (address.loopback) {
      origins_.insert(scheme + "localhost" + port);
      origins_.insert(scheme + "127.0.0.1" + port);
    }
    // A browser leaves the scheme's own port out.
    if ((scheme == "http://" && port == ":80") || (scheme == "https://" && port == ":443")) {
      for (const std::string& origin : std::vector<std::string>(origins_.begin(), origins_.end())) {
        if (origin.ends_with(port)) origins_.insert(origin.substr(0, origin.size() - port.size()));
      }
    }
  }

  void accept(tcp::acceptor& acceptor, asio::steady_timer& retry) {
    acceptor.async_accept([this, &acceptor, &retry](beast::error_code ec, tcp::socket socket) {
      if (stopping_) return;
      if (ec) {
        // Out of descriptors, say: try again shortly rather than spin.
        retry.expires_after(100ms);
        // The acceptor stays open; a new accept starts 100 ms later unless stop cancelled the
        // wait.
        retry.async_wait([this, &acceptor, &retry](beast::error_code waited) {
          if (!waited && !stopping_) accept(acceptor, retry);
        });
        return;
      }
      if (tls_) {
        // start hands shared_from_this to its handlers, which keep the connection alive after this
        // temporary is gone.
        std::make_shared<Connection<TlsStream>>(std::move(socket), *this, tls_)->start();
      } else {
        std::make_shared<Connection<PlainStream>>(std::move(socket), *this)->start();
      }
      accept(acceptor, retry);
    });
  }

  void on_signal(beast::error_code ec, int signal) {
    // The wait was cancelled by stop.
    if (ec) return;
    // SIGHUP reloads and waits again; SIGINT and SIGTERM stop, and the set is not armed again.
    if (signal == SIGHUP) {
      reload_tokens();
      reload_tls();
      signals_.async_wait([this](beast::error_code next, int sig) { on_signal(next, sig); });
      return;
    }
    stop();
  }

  // A server context of TLS 1.2 or later with the certificate chain and key.
  static std::shared_ptr<asio::ssl::context> load_tls(const TlsFiles& files) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    // TLS 1.2 or later only: SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                         ec);
    context->use_certificate_chain_file(files.certificate, ec);
    if (ec) {
      throw Error(
          ErrorKind::InvalidArgument,
          "cannot use the TLS certificate " + debug_quote(files.certificate) + ": " + ec.message());
    }
    context->use_private_key_file(files.key, asio::ssl::context::pem, ec);
    if (ec) {
      throw Error(ErrorKind::InvalidArgument,
                  "cannot use the TLS key " + debug_quote(files.key) + ": " + ec.message());
    }
    return context;
  }

  void reload_tls() {
    if (!options_.tls) return;
    try {
      // Connections open keep the context they started with.
      tls_ = load_tls(*options_.tls);
    } catch (const Error& error) {
      // A failed reload leaves tls_ as it was.
      if (options_.warn) options_.warn("the TLS certificate in force stays: " + error.message());
    }
  }

  void reload_tokens() {
    if (!options_.tokens_path) return;
    try {
      // Loaded outside the lock, so a file that fails to load never replaces the table in force,
      // and authenticate is not held up by the read.
      AccessTokens fresh = AccessTokens::load(*options_.tokens_path);
      const std::lock_guard lock(tokens_mutex_);
      tokens_ = std::move(fresh);
    } catch (const Error& error) {
      if (options_.warn) options_.warn("the tokens in force stay: " + error.message());
    }
  }

  // As many connections as the hard limit on descriptors allows.
  static void raise_descriptor_limit() {
    struct rlimit limit {};
    // Raises the soft limit to the hard one; if either call fails the limit stays as it was.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  // Connections that the io_context's destructor may still end find the
  // set and the figures in place: both are declared before it.
  ArchiveService& engine_;
  const ServiceOptions& options_;
  Metrics metrics_;
  mutable std::mutex tokens_mutex_;
  std::optional<AccessTokens> tokens_;
  std::shared_ptr<asio::ssl::context> tls_;  // none: plain HTTP
  std::unordered_set<ConnectionBase*> connections_;
  std::unordered_set<std::string> origins_;
  // The agent bridge's sessions: used only on the committer's thread.
  McpEndpoint mcp_;
  bool stopping_ = false;
  // Set to 1 by the refusal callback; run returns it.
  int exit_status_ = 0;
  // A concurrency hint of 1: only the thread inside run drives it.
  asio::io_context io_{1};
  // SIGHUP is caught too, so it reloads instead of ending the process.
  asio::signal_set signals_{io_, SIGINT, SIGTERM, SIGHUP};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<asio::steady_timer>> retry_timers_;
  // Last: its thread starts once everything it may call is in place.
  Committer committer_;
};

template <class Stream>
Connection<Stream>::Connection(tcp::socket socket, Service& service)
    : stream_(std::move(socket)), service_(service) {
  // Registered so stop can reach it; the destructor removes it.
  service_.add(this);
}

// tls_ is moved in first and stream_ then built on *tls_, in declaration order.
template <class Stream>
Connection<Stream>::Connection(tcp::socket socket, Service& service,
                               std::shared_ptr<asio::ssl::context> tls)
    : tls_(std::move(tls)), stream_(std::move(socket), *tls_), service_(service) {
  service_.add(this);
}

template <class Stream>
Connection<Stream>::~Connection() {
  service_.remove(this);
}

template <class Stream>
void Connection<Stream>::start() {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The handshake shares the header's time.
    busy_ = false;
    // A handshake not done within HEADER_TIME fails, and the connection closes without an answer.
    lowest().expires_after(std::chrono::seconds(HEADER_TIME));
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (ec) return self->close();
                              self->read_header();
                            });
  } else {
    read_header();
  }
}

template <class Stream>
void Connection<Stream>::close_if_idle() {
  if (!busy_) close();
}

template <class Stream>
void Connection<Stream>::close() {
  beast::error_code ignored;
  // Closing cancels any pending read or write; their handlers run with an error and drop the last
  // shared_ptr, which ends the connection.
  lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest().close();
}

template <class Stream>
void Connection<Stream>::read_header() {
  busy_ = false;
  // Once stopping, a kept-alive connection closes here instead of waiting for another request.
  if (service_.stopping()) return close();
  header_.emplace();
  header_->header_limit(HEADER_LIMIT);
  // With this limit on the header's parser, a Content-Length over max_document_bytes already fails
  // the header read with body_limit.
  header_->body_limit(service_.options().max_document_bytes);
  document_.reset();
  other_.reset();
  token_name_.reset();
  may_write_ = false;
  cors_origin_.reset();
  lowest().expires_after(first_ ? std::chrono::seconds(HEADER_TIME)
                                : std::chrono::seconds(IDLE_TIME));
  first_ = false;
  http::async_read_header(
      stream_, buffer_, *header_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

template <class Stream>
void Connection<Stream>::on_header(beast::error_code ec) {
  started_ = Clock::now();
  if (ec == http::error::header_limit || ec == http::error::body_limit) {
    // A Content-Length over the limit is refused with the header.
    busy_ = true;
    // Both cases answer and then close; for body_limit the method and route are recovered so
    // metrics and the log name them.
    keep_alive_ = false;
    route_ = Route{};
    method_ = "-";
    if (ec == http::error::body_limit) {
      const auto& request = header_->get();
      method_ = std::string(request.method_string());
      route_ = route_request(method_, request.target());
      return answer(error_reply(413, "the document is larger than " +
                                         std::to_string(service_.options().max_document_bytes) +
                                         " bytes"));
    }
    return answer(error_reply(431, "the request's header is larger than 16 KiB"));
  }
  // The client went away or stalled, or stop closed the socket: nothing is answered.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::eof || ec == asio::error::bad_descriptor) {
    return close();
  }
  if (ec) {
    busy_ = true;
    keep_alive_ = false;
    route_ = Route{};
    method_ = "-";
    // Any other parse failure gets a 400, and the connection closes after it.
    return answer(error_reply(400, "the request is not valid HTTP/1.1: " + ec.message()));
  }
  busy_ = true;
  const auto& request = header_->get();
  method_ = std::string(request.method_string());
  route_ = route_request(method_, request.target());
  keep_alive_ = request.keep_alive();

  // A request with no Origin field is neither checked nor given CORS fields.
  if (route_.kind == RouteKind::kMcp || route_.kind == RouteKind::kMcpPreflight) {
    const auto origin = request.find(http::field::origin);
    if (origin != request.end()) {
      if (!service_.origin_allowed(origin->value())) {
        // The connection is kept only when the request has no body: an unread body would be parsed
        // as the next request.
        keep_alive_ = keep_alive_ && header_->is_done();
        return answer(error_reply(
            403, "the origin " + debug_quote(origin->value()) + " may not use this service"));
      }
      cors_origin_ = std::string(origin->value());
    }
    if (route_.kind == RouteKind::kMcpPreflight) {
      keep_alive_ = keep_alive_ && header_->is_done();
      Reply reply;
      reply.status = 204;
      // An empty content type makes answer set no Content-Type field.
      reply.content_type.clear();
      reply.fields.emplace_back("Access-Control-Allow-Methods", "POST, DELETE, OPTIONS");
      reply.fields.emplace_back("Access-Control-Allow-Headers",
                                "Authorization, Content-Type, Accept, Mcp-Session-Id, "
                                "MCP-Protocol-Version, Last-Event-ID");
      reply.fields.emplace_back("Access-Control-Max-Age", "600");
      return answer(std::move(reply));
    }
  }

  // Routes that need no scope, or a service with no tokens file, skip authentication.
  const Need need = needed_scope(route_.kind, service_.options().public_metrics);
  if (need != Need::kNothing && !service_.open_access()) {
    const auto authorization = request.find(http::field::authorization);
    const std::optional<Grant> grant = authorization == request.end()
                                           ? std::nullopt
                                           : service_.authenticate(authorization->value());
    if (!grant) {
      keep_alive_ = keep_alive_ && header_->is_done();
      Reply reply = error_reply(401, "a valid bearer token is required");
      reply.fields.emplace_back("WWW-Authenticate", "Bearer realm=\"talvenmar\"");
      return answer(std::move(reply));
    }
    token_name_ = grant->name;
    may_write_ = grant->write;
    // A read-only token gets 403 on a write route.
    if (need == Need::kWrite && !grant->write) {
      keep_alive_ = keep_alive_ && header_->is_done();
      Reply reply = error_reply(403, "the token may not write");
      reply.fields.emplace_back("WWW-Authenticate",
                                "Bearer realm=\"talvenmar\", error=\"insufficient_scope\"");
      return answer(std::move(reply));
    }
  }

  if (service_.open_access()) may_write_ = true;

  if (route_.kind == RouteKind::kMcp) {
    const boost::optional<std::uint64_t> length = header_->content_length();
    // A declared size over the limit is refused before any read; a chunked body is held to the
    // same limit by read_other_body.
    if (length && *length > service_.max_mcp_bytes()) {
      keep_alive_ = false;
      return answer(error_reply(413, "the message is larger than " +
                                         std::to_string(service_.max_mcp_bytes()) + " bytes"));
    }
    // A bodyless message is dispatched at once; dispatch_mcp then reads its fields from header_.
    if (!header_->is_done()) return read_other_body(service_.max_mcp_bytes());
    return dispatch();
  }

  if (route_.kind == RouteKind::kAddDocument) {
    // Refused before the body is read, so the connection is not kept: the body would still be in
    // the stream.
    if (service_.committer().writes_refused()) {
      keep_alive_ = false;
      return answer(error_reply(503, "writes are refused after a failed flush"));
    }
    const boost::optional<std::uint64_t> length = header_->content_length();
    if (length && *length > service_.options().max_document_bytes) {
      keep_alive_ = false;
      return answer(error_reply(413, "the document is larger than " +
                                         std::to_string(service_.options().max_document_bytes) +
                                         " bytes"));
    }
    const auto expect = request.find(http::field::expect);
    // The client holds the body back until the 100 Continue, so that is written first and
    // read_document starts only after it.
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        request.version());
      interim_ = interim;
      return http::async_write(stream_, *interim,
                               [self = shared_from_this()](beast::error_code written, std::size_t) {
                                 self->interim_.reset();
                                 // A failed interim write closes without an answer.
                                 if (written) return self->close();
                                 self->read_document();
                               });
    }
    return read_document();
  }
  // Other routes read at most 64 KiB of body, which is ignored; a route with no body is dispatched
  // at once.
  if (!header_->is_done()) return read_other_body(OTHER_BODY_LIMIT);
  dispatch();
}

template <class Stream>
void Connection<Stream>::read_document() {
  // The document parser takes over the header parser with its header already parsed, and its limit
  // is set on the new parser.
  document_.emplace(std::move(*header_));
  document_->body_limit(service_.options().max_document_bytes);
  body_started_ = Clock::now();
  read_document_part();
}

template <class Stream>
void Connection<Stream>::read_document_part() {
  // Always measured from body_started_ with the bytes so far: after 655360 bytes the deadline is
  // 10 s + (10 + 1) s = 21 s after the body began.
  lowest().expires_at(body_started_ + BODY_GRACE + body_allowance(document_->get().body().size));
  http::async_read_some(stream_, buffer_, *document_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->on_document_part(ec);
                        });
}

template <class Stream>
void Connection<Stream>::on_document_part(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    keep_alive_ = false;
    return answer(error_reply(413, "the document is larger than " +
                                       std::to_string(service_.options().max_document_bytes) +
                                       " bytes"));
  }
  // A timeout or dropped connection during the body closes without an answer.
  if (ec) return close();
  if (!document_->is_done()) return read_document_part();
  // No timer while the commit is awaited; its answer arrives by post.
  lowest().expires_never();

  DocumentBody::value_type& body = document_->get().body();
  const DocumentHashes document = body.hasher->finish();
  auto self = shared_from_this();
  // Each outstanding callback holds a guard, so io_.run does not return while the committer still
  // owes this connection an answer.
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      service_.io().get_executor());
  const bool queued =
      service_.committer().submit(document, [self, work, document](IngestOutcome outcome) {
        // done runs on the committer's thread; the answer is posted back to the io_context thread,
        // the only one that touches the connection.
        asio::post(self->service_.io(), [self, work, document, outcome = std::move(outcome)] {
          if (const auto* receipt = std::get_if<IngestReceipt>(&outcome.result)) {
            return self->answer(receipt_reply(*receipt, document));
          }
          const IngestFailure failure = std::get<IngestFailure>(outcome.result);
          if (failure == IngestFailure::kDiskFull) {
            return self->answer(error_reply(507, "the disk is full: nothing was recorded"));
          }
          // With writes refused, this connection closes after the 503.
          self->keep_alive_ = false;
          self->answer(error_reply(503, "writes are refused after a failed flush"));
        });
      });
  // When submit refuses, done never runs, so the answer is given here; Retry-After is offered only
  // for a full queue.
  if (!queued) {
    const bool refused = service_.committer().writes_refused();
    Reply reply = error_reply(503, refused ? "writes are refused after a failed flush"
                                           : "too many documents wait for their commit");
    if (!refused) reply.fields.emplace_back("Retry-After", "1");
    answer(std::move(reply));
  }
}

template <class Stream>
void Connection<Stream>::read_other_body(std::uint64_t limit) {
  // As in read_document, the header parser is moved into a string-body parser.
  other_.emplace(std::move(*header_));
  other_->body_limit(limit);
  body_started_ = Clock::now();
  read_other_part();
}

template <class Stream>
void Connection<Stream>::read_other_part() {
  // The pace a document's body keeps.
  lowest().expires_at(body_started_ + BODY_GRACE + body_allowance(other_->get().body().size()));
  // The same pace rule as a document's body.
  http::async_read_some(
      stream_, buffer_, *other_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) {
          self->keep_alive_ = false;
          return self->answer(error_reply(413, "the request's body is too large"));
        }
        if (ec) return self->close();
        if (!self->other_->is_done()) return self->read_other_part();
        self->dispatch();
      });
}

template <class Stream>
void Connection<Stream>::dispatch() {
  // Routes that need no engine are answered on this thread; the rest fall through to the
  // committer.
  switch (route_.kind) {
    case RouteKind::kNotFound:
      return answer(error_reply(404, "not found"));
    case RouteKind::kMethodNotAllowed: {
      Reply reply = error_reply(405, "method not allowed");
      reply.fields.emplace_back("Allow", std::string(route_.allow));
      return answer(std::move(reply));
    }
    case RouteKind::kBadRequest:
      return answer(error_reply(400, route_.problem));
    case RouteKind::kMcp:
      return dispatch_mcp();
    case RouteKind::kHealth:
      // Health is 503 once writes are refused and 200 otherwise.
      if (service_.committer().writes_refused()) {
        return answer(json_reply(503, {{"status", "writes refused"}}));
      }
      return answer(json_reply(200, {{"status", "ok"}}));
    case RouteKind::kMetrics: {
      Reply reply;
      reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
      reply.body = service_.metrics().text(service_.checkpoint_age());
      return answer(std::move(reply));
    }
    case RouteKind::kCheckpoint:
    case RouteKind::kTile: {
      // Checkpoint and tiles are read from the published directory on this thread; with no
      // directory they are not found.
      const ArchiveDirectory* directory = service_.engine().directory();
      if (directory == nullptr) return answer(error_reply(404, "not found"));
      return answer(published_reply(*directory, route_));
    }
    default:
      break;
  }
  auto self = shared_from_this();
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      service_.io().get_executor());
  // engine_reply runs on the committer's thread, the only one that uses the engine, and its reply
  // is posted back here.
  service_.committer().run([self, work, route = route_](ArchiveService& engine) {
    Reply reply = engine_reply(engine, route, self->service_.options().status);
    asio::post(self->service_.io(), [self, work, reply = std::move(reply)]() mutable {
      self->answer(std::move(reply));
    });
  });
}

template <class Stream>
void Connection<Stream>::dispatch_mcp() {
  // When a body was read, the header lives in other_, which took it over from header_; otherwise
  // header_ still holds it.
  const auto& header = other_ ? other_->get().base() : header_->get().base();
  McpRequest request;
  request.method = method_;
  auto field = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = header.find(name);
    if (it == header.end()) return std::nullopt;
    return std::string(it->value());
  };
  request.session_id = field("Mcp-Session-Id");
  request.protocol_version = field("MCP-Protocol-Version");
  request.accept = field("Accept");
  request.content_type = field("Content-Type");
  if (other_) request.body = std::move(other_->get().body());
  request.may_write = may_write_;
  auto self = shared_from_this();
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      service_.io().get_executor());
  // On the committer's thread, handle either returns a reply, posted back here with an empty
  // answer returned, or queues an ingest in `ingests` and returns nothing; the answer returned
  // then posts mcp_ingest_reply once the commit has been answered.
  const bool queued = service_.committer().submit_bridge(
      [self, work, request = std::move(request)](ArchiveService&,
                                                 IngestBatch& ingests) -> Committer::BridgeAnswer {
        std::optional<Reply> reply;
        try {
          reply = self->service_.mcp().handle(request, ingests);
          self->service_.metrics().sessions(self->service_.mcp().sessions());
        } catch (const std::exception& error) {
          // Any exception becomes a JSON-RPC error reply with status 500 instead of escaping into
          // the committer's loop.
          reply = mcp_error_reply(500, -32603, std::string("Internal error: ") + error.what());
        }
        if (reply) {
          asio::post(self->service_.io(), [self, work, reply = std::move(*reply)]() mutable {
            self->answer(std::move(reply));
          });
          return {};
        }
        return [self, work](std::string& response) {
          asio::post(self->service_.io(),
                     [self, work, reply = mcp_ingest_reply(response)]() mutable {
                       self->answer(std::move(reply));
                     });
        };
      });
  // Not queued: the shared queue is full or the committer is stopping, so the work never runs.
  if (!queued) {
    Reply reply = error_reply(503, "too many requests wait for the archive");
    reply.fields.emplace_back("Retry-After", "1");
    answer(std::move(reply));
  }
}

template <class Stream>
void Connection<Stream>::answer(Reply reply) {
  auto response = std::make_shared<http::response<http::string_body>>();
  response->version(11);
  response->result(reply.status);
  if (!reply.content_type.empty()) response->set(http::field::content_type, reply.content_type);
  // CORS fields go only on a /mcp answer whose Origin was allowed.
  if (cors_origin_) {
    response->set(http::field::access_control_allow_origin, *cors_origin_);
    response->set(http::field::access_control_expose_headers, "Mcp-Session-Id");
    response->set(http::field::vary, "Origin");
  }
  // Set after the CORS fields, so a reply's own field of the same name replaces them.
  for (const auto& [name, value] : reply.fields) response->set(name, value);
  // While stopping no answer keeps its connection, which closes once the answer is written.
  if (service_.stopping()) keep_alive_ = false;
  response->keep_alive(keep_alive_);
  response->body() = std::move(reply.body);
  // Sets Content-Length from the body.
  response->prepare_payload();
  // The logged size is the body's only, without the header.
  const std::size_t bytes = response->body().size();
  response_ = response;
  // The write must finish within IDLE_TIME.
  lowest().expires_after(std::chrono::seconds(IDLE_TIME));
  http::async_write(
      stream_, *response,
      [self = shared_from_this(), status = reply.status, bytes](beast::error_code ec, std::size_t) {
        self->on_written(ec, status, bytes);
      });
}

template <class Stream>
void Connection<Stream>::on_written(beast::error_code ec, unsigned status, std::size_t bytes) {
  response_.reset();
  service_.metrics().request(route_.label, status);
  if (service_.options().access_log) {
    // Measured from the header's arrival to the end of the write, rounded to three decimals below:
    // 12.34567 ms is logged as 12.346.
    const std::chrono::duration<double, std::milli> took = Clock::now() - started_;
    nlohmann::json line = {
        {"time", rfc3339_utc(static_cast<std::uint64_t>(std::time(nullptr)))},
        {"method", method_},
        {"route", std::string(route_.label)},
        {"status", status},
        {"bytes", bytes},
        {"duration_ms", std::round(took.count() * 1000) / 1000},
        {"token", token_name_ ? nlohmann::json(*token_name_) : nlohmann::json(nullptr)}};
    std::string text;
    try {
      write_json(line, text);
    } catch (const Error&) {
      line["method"] = "?";
      text.clear();
      write_json(line, text);
    }
    service_.options().access_log(text);
  }
  // A failed write closes at once; a kept-alive connection goes on to its next request.
  if (ec) return close();
  if (!keep_alive_) return linger_close();
  read_header();
}

template <class Stream>
void Connection<Stream>::linger_close() {
  // Not busy, so stop may close a lingering connection at once.
  busy_ = false;
  beast::error_code ignored;
  // Only the sending side is shut, so the client sees the answer end while what it still sends is
  // read.
  lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest().expires_after(LINGER_TIME);
  drain();
}

template <class Stream>
void Connection<Stream>::drain() {
  // Nothing is committed to the buffer, so each read is dropped and the buffer stays at 4096
  // bytes; the loop ends at end of stream or at the linger timeout.
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
}

}  // namespace

ListenAddress parse_listen_address(std::string_view text) {
  auto refuse = [&] {
    return Error(ErrorKind::InvalidArgument,
                 "invalid listen address " + debug_quote(text) + ": expected ADDR:PORT");
  };
  ListenAddress address;
  std::string_view host;
  std::string_view port;
  // Bracketed IPv6: "[::1]:8080" gives host "::1" and port "8080".
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) throw refuse();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Otherwise the last colon splits; a host still holding a colon is an unbracketed IPv6 address
    // and is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) throw refuse();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) throw refuse();
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be decimal digits only, at most 65535: "", "80x" and "70000" are refused, while
  // 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    throw refuse();
  }
  address.port = static_cast<std::uint16_t>(value);
  address.host = std::string(host);
  // localhost counts as loopback without resolving; any other host must be a literal address.
  if (host == "localhost") {
    address.loopback = true;
    return address;
  }
  beast::error_code bad;
  const asio::ip::address ip = asio::ip::make_address(address.host, bad);
  if (bad) throw refuse();
  address.loopback = ip.is_loopback();
  return address;
}

int serve(ArchiveService& engine, const ServiceOptions& options) {
  // run blocks until the service stops and returns its exit status: 0, or 1 after writes became
  // refused.
  Service service(engine, options);
  return service.run();
}

}  // namespace talvenmar::server
