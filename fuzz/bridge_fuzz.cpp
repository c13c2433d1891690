// The agent bridge's line handler on arbitrary lines, against one engine
// mounted in a private temporary directory for the whole fuzzing run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/agent_bridge.hpp"
#include "engine/archive_engine.hpp"
#include "engine/utf8.hpp"

namespace {

talvenmar::ArchiveEngine& engine() {
  static std::unique_ptr<talvenmar::ArchiveEngine> instance = [] {
    static char dir[] = "/tmp/talvenmar-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("TMPDIR", dir, 1);
    return std::make_unique<talvenmar::ArchiveEngine>(
        talvenmar::mount_archive(), talvenmar::derive_node_keys(talvenmar::NodeSeeds{}));
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The transport hands only UTF-8 lines without their terminator to the handler.
  if (!talvenmar::is_valid_utf8(line) || line.find('\n') != std::string_view::npos) return 0;
  const auto response = talvenmar::handle_line(engine(), line);
  if (response && (response->empty() || response->front() != '{')) std::abort();
  return 0;
}
