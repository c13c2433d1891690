// The command-line parser on arbitrary argument vectors: the input is split on
// NUL bytes into arguments, so invalid UTF-8 and empty arguments occur.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args{"talvenmar-archive"};
  std::size_t start = 0;
  while (start <= input.size() && args.size() < 64) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const talvenmar::ParseOutcome outcome = talvenmar::parse_command_line(args);
  // Exactly one of: a command line to run, or a text with its status.
  if (outcome.cli.has_value() == !outcome.text.empty()) std::abort();
  if (!outcome.cli && outcome.exit_status != 0 && outcome.exit_status != 2) std::abort();
  return 0;
}
