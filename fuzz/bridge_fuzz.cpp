// The agent bridge's line handler on arbitrary lines, against one engine
// mounted in a private temporary directory for the whole fuzzing run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "bridge/agent_bridge.hpp"
#include "bridge/json_reader.hpp"
#include "service/archive_service.hpp"

namespace {

// Where the engine's temporary directory goes: on tmpfs when there is one,
// where flushing each appended record costs nothing.
char g_dir[] = "/dev/shm/talvenmar-fuzz-XXXXXX";
char g_fallback_dir[] = "/tmp/talvenmar-fuzz-XXXXXX";
char* g_base = nullptr;
std::unique_ptr<talvenmar::ArchiveService> g_engine;

void tear_down() {
  g_engine.reset();  // removes the engine's own directory
  if (g_base != nullptr) rmdir(g_base);
}

talvenmar::ArchiveService& engine() {
  if (!g_engine) {
    g_base = mkdtemp(g_dir);
    if (g_base == nullptr) g_base = mkdtemp(g_fallback_dir);
    if (g_base == nullptr) std::abort();
    g_engine = std::make_unique<talvenmar::ArchiveService>(
        talvenmar::mount_archive(g_base),
        talvenmar::derive_node_keys(talvenmar::NodeSeeds{}, talvenmar::MachineNames{}));
    std::atexit(tear_down);
  }
  return *g_engine;
}

// Keeps the audit of every "archive/verify" cheap over millions of inputs:
// a log grown past this is cut back to its genesis record.
constexpr off_t MAX_LOG = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The transport hands only UTF-8 lines without their terminator to the handler.
  if (!talvenmar::is_valid_utf8(line) || line.find('\n') != std::string_view::npos) return 0;
  talvenmar::ArchiveService& archive = engine();
  const auto response = talvenmar::handle_line(archive, line);
  if (response) {
    // Every answer is one JSON-RPC 2.0 object on one line, with a result or
    // an error.
    if (response->find('\n') != std::string::npos) std::abort();
    const nlohmann::json answer = talvenmar::parse_json(*response);
    if (!answer.is_object() || answer.value("jsonrpc", "") != "2.0" || !answer.contains("id") ||
        answer.contains("result") == answer.contains("error")) {
      std::abort();
    }
  }
  struct stat st;
  if (stat(archive.engine().log_path().c_str(), &st) == 0 && st.st_size > MAX_LOG) {
    truncate(archive.engine().log_path().c_str(), 64);
  }
  return 0;
}
