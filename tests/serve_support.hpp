// `talvenmar serve` as a child process on a port the system picks, and a
// small Boost.Beast client that sends targets byte for byte, as written:
// what the service tests share.
#pragma once

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "evidence/transparency_log.hpp"
#include "seals/signed_note.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

constexpr char SEED[] = "a seed for the service tests";
constexpr char ORIGIN[] = "example.org/served";
constexpr char READ_TOKEN[] = "reader-secret-token";
constexpr char WRITE_TOKEN[] = "writer-secret-token";

struct Answer {
  unsigned status = 0;                        // 0: no answer (the connection closed first)
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;
  std::string field(const std::string& name) const {
    const auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
  }
};

struct Request {
  std::string method = "GET";
  std::string target = {};
  std::string body = {};
  std::string token = {};  // sent as "Authorization: Bearer <token>" when set
  std::vector<std::pair<std::string, std::string>> fields = {};
  bool chunked = false;
};

// One request on a fresh connection, its target sent exactly as given.
inline Answer ask(int port, const Request& request) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port)));
  stream.expires_after(std::chrono::seconds(60));
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  message.set(http::field::host, "127.0.0.1");
  if (!request.token.empty()) message.set(http::field::authorization, "Bearer " + request.token);
  for (const auto& [name, value] : request.fields) message.set(name, value);
  message.body() = request.body;
  if (request.chunked) {
    message.chunked(true);
  } else if (request.method != "GET" || !request.body.empty()) {
    message.prepare_payload();
  }
  Answer answer;
  beast::error_code ec;
  http::write(stream, message, ec);
  // A refusal may arrive before the whole body is sent: read it anyway.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 30);
  http::read(stream, buffer, parser, ec);
  if (ec && !parser.is_header_done()) return answer;
  answer.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.fields[name] = std::string(field.value());
  }
  answer.body = parser.get().body();
  return answer;
}

inline Answer get(int port, const std::string& target, const std::string& token = "") {
  return ask(port, {.target = target, .token = token});
}

inline Answer post_document(int port, const std::string& bytes, const std::string& token) {
  return ask(port, {.method = "POST", .target = "/v1/documents", .body = bytes, .token = token});
}

inline std::string token_line(const std::string& token, const std::string& scopes,
                              const std::string& name) {
  const Digest digest = sha256(token);
  return "sha256:" + to_hex(digest.data(), digest.size()) + " " + scopes + " " + name + "\n";
}

// What the service's surroundings are made of before it starts.
struct ServeSetup {
  // The largest file the service may write (RLIMIT_FSIZE), beyond which
  // its writes fail.
  std::optional<rlim_t> file_size_limit = std::nullopt;
  // A directory on which a small file system of its own (tmpfs, mounted
  // with `tmpfs_options` in a mount namespace of the child's) is mounted;
  // the child ends with status 77 when that is refused.
  std::string tmpfs_at = {};
  std::string tmpfs_options = {};
};

// The service as a child process: stderr goes to a file, from which the
// bound port is read.
class ServeProcess {
 public:
  ServeProcess(const std::string& scratch, std::vector<std::string> args,
               std::map<std::string, std::string> env, const ServeSetup& setup = {})
      : err_path_(scratch + "/serve-stderr-" + std::to_string(++count_)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      if (setup.file_size_limit) {
        const struct rlimit limit = {*setup.file_size_limit, *setup.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
      }
      if (!setup.tmpfs_at.empty()) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mkdir(setup.tmpfs_at.c_str(), 0700) != 0 ||
            ::mount("tmpfs", setup.tmpfs_at.c_str(), "tmpfs", 0, setup.tmpfs_options.c_str()) !=
                0) {
          const std::string why =
              "cannot mount a file system of its own: " + std::string(std::strerror(errno)) + "\n";
          static_cast<void>(::write(2, why.data(), why.size()));
          ::_exit(77);
        }
      }
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      static std::string program = TALVENMAR_PEOPLE_BINARY;
      argv.push_back(program.data());
      static std::string serve = "serve";
      argv.push_back(serve.data());
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ServeProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The port it listens on, once it says so; 0 when it ended first.
  int port() {
    if (port_ == 0) {
      wait_until([&] {
        const std::string text = read_file(err_path_);
        const std::size_t at = text.find("listening on http");
        const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
          const std::size_t colon = text.rfind(':', end);
          port_ = std::stoi(text.substr(colon + 1, end - colon - 1));
          return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return false;
      });
    }
    return port_;
  }

  // Sends `signal` (if any) and waits for the end: the exit status.
  int finish(int signal = SIGTERM) {
    if (status_) return *status_;
    if (signal != 0) ::kill(pid_, signal);
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                  std::chrono::seconds(60));
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }

  std::string err() const { return read_file(err_path_); }
  int pid() const { return pid_; }

 private:
  static inline int count_ = 0;
  std::string err_path_;
  int pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens_path_ = scratch_.path() + "/tokens";
    write_file(tokens_path_, "# who may use the archive\n" +
                                 token_line(READ_TOKEN, "read", "auditor") +
                                 token_line(WRITE_TOKEN, "read,write", "scanner"));
    ::chmod(tokens_path_.c_str(), 0600);
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> all = {{"TALVENMAR_ARCHIVE_DIR", archive_},
                                              {"TALVENMAR_LOG_SIGNING_SEED", SEED},
                                              {"TALVENMAR_LOG_ORIGIN", ORIGIN}};
    for (auto& [name, value] : extra) all[name] = value;
    return all;
  }

  std::unique_ptr<ServeProcess> start(std::vector<std::string> args = {},
                                      std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> all = {"--listen", "127.0.0.1:0", "--tokens", tokens_path_};
    all.insert(all.end(), args.begin(), args.end());
    auto server = std::make_unique<ServeProcess>(scratch_.path(), all, env(std::move(extra)));
    EXPECT_NE(server->port(), 0) << server->err();
    return server;
  }

  std::string verifier_key() const {
    Ed25519Seed seed = log_key_seed(SEED);
    return NoteSigner(ORIGIN, seed).verifier_key();
  }

  std::string log_bytes() const { return read_file(archive_ + "/chronicle_25yr.log"); }

  ScratchDir scratch_;
  std::string archive_ = scratch_.path() + "/archive";
  std::string tokens_path_;
};

}  // namespace talvenmar::testing
