// The agent bridge: JSON-RPC 2.0 over standard input and output, one message a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/archive_engine.hpp"

namespace talvenmar {

inline constexpr char READY_NOTIFICATION[] =
    R"({"jsonrpc":"2.0","method":"talvenmar_archive/ready","params":{"engines_active":13,)"
    R"("monopolies_slain":["IBM FileNet","Commvault","Keystone","Privado ID"],"status":"ready"}})";

// Answers one input line (its terminator already dropped): the response text
// without its line feed, or nothing for a line that gets no answer.
std::optional<std::string> handle_line(ArchiveEngine& engine, std::string_view line);

// Writes the ready notification, then answers every line of `in_fd` on
// `out_fd` until the input ends, cannot be read or holds a line that is not
// UTF-8. Throws Error when output cannot be written.
void run_agent_bridge(ArchiveEngine& engine, int in_fd = 0, int out_fd = 1);

}  // namespace talvenmar
