// The command line of talvenmar-archive: its subcommands and options declared
// once in a table (cli.cpp), from which the parser of cmdline/ derives
// parsing, help screens and argument errors in its sectioned style.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenmar {

struct StatusCommand {};
// Texts of a parsed command refer to the argument vector they came from (or to
// the table's defaults), which outlives the Cli: a payload is never copied.
struct IngestCommand {
  std::string_view payload;
};
struct VerifyCommand {};
struct ZkProveCommand {
  std::uint64_t reserve = 0;
  std::string_view statement;
};
struct QrEncodeCommand {
  std::string_view payload;
  std::uint64_t chunk_size = 0;
};
struct DedupStatsCommand {};
struct DemoCommand {};
struct McpCommand {};

using Command = std::variant<StatusCommand, IngestCommand, VerifyCommand, ZkProveCommand,
                             QrEncodeCommand, DedupStatsCommand, DemoCommand, McpCommand>;

// The parsed command line; `command` is absent when none was named.
struct Cli {
  std::optional<Command> command;
};

// What parsing decided: either a Cli to run, or a text to print and an exit
// status (help: standard output, status 0; argument errors: standard error,
// status 2). Texts end with a line feed.
struct ParseOutcome {
  std::optional<Cli> cli;
  std::string text;
  bool to_stderr = false;
  int exit_status = 0;
};

// `args` is the whole argument vector, args[0] naming the executable (its last
// path component is shown in usage lines). Arguments are raw bytes; one that is
// not valid UTF-8 is an argument error. The texts the arguments refer to must
// outlive the returned Cli.
ParseOutcome parse_command_line(const std::vector<std::string_view>& args);

}  // namespace talvenmar
