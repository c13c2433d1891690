// The agent bridge: JSON-RPC 2.0 over standard input and output, one message a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/settings.hpp"
#include "service/archive_service.hpp"

namespace talvenmar {

inline constexpr char READY_NOTIFICATION[] =
    R"({"jsonrpc":"2.0","method":"talvenmar_archive/ready","params":{"engines_active":13,)"
    R"("monopolies_slain":["IBM FileNet","Commvault","Keystone","Privado ID"],"status":"ready"}})";

// Answers one input line (its terminator already dropped): the response text
// without its line feed, or nothing for a line that gets no answer (one that is
// blank after trimming Unicode white space, or not UTF-8, or a notification:
// an object without "id" whose method begins with "notifications/"). A parse
// failure is answered with code -32700 and id null, an unknown method (or a
// request that is not an object) with -32601, an engine Error with -32000 and
// the error's own message, a MethodError with its code and message. Every
// other request without "id" is answered with id null.
std::optional<std::string> handle_line(ArchiveService& archive, std::string_view line,
                                       const Settings& settings = Settings{});

// Writes the ready notification, then answers the lines of `in_fd` on `out_fd`
// as handle_line does until the input ends, cannot be read or holds a line that
// is not UTF-8. Lines end with LF (a CR before it is dropped); the last one
// needs none. A line longer than settings.max_line_bytes (not counting its LF)
// is read to its end without being kept and answered with code -32600, id null
// and "Invalid Request: line longer than N bytes". Responses, each with its LF,
// are written in order; those to lines that arrived together may share one
// write. Every response is written before the bridge waits for more input; one
// that waits in the buffer while later lines are answered is written before the
// next method runs once it has waited 10 ms, so that no response waits longer
// than that and the run of one method. "archive/ingest" requests that follow
// one another among the lines already read (the bridge never waits for more to
// make a batch) have their records appended together with one flush of the log,
// and are answered only after it, each as it would be alone; should that fail,
// they are appended one at a time. Input is read in blocks of 64 KiB or more
// into one buffer, which grows only while a line is longer than it and is given
// back once such a line has been parsed. Throws Error with the operating
// system's text when output cannot be written.
//
// In an archive directory, records wait for their checkpoint no longer than
// the engine's publication interval, whatever the bridge waits for: more
// input, or room in `out_fd` while the client does not read its answers.
// Writes never block on `out_fd` where BridgeOutput can avoid it (a pipe, a
// socket, a terminal; its flags are left as they are); the bridge then waits
// in poll, publishing when the interval is over, and reads no more input
// until the answers already made have gone out.
void run_agent_bridge(ArchiveService& archive, int in_fd = 0, int out_fd = 1,
                      const Settings& settings = Settings{});

}  // namespace talvenmar
