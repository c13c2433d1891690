// The messages between the program and its optical helper: each is a count of
// fields, then every field as its length and its bytes (64-bit little-endian
// numbers). A request's first field names the operation; an answer's first
// field is "ok" followed by the results, or "error" followed by a message.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenmar {

using CompanionMessage = std::vector<std::string>;

// Writes the whole message; a closed peer is an Error, never a signal.
void write_message(int fd, std::span<const std::string_view> fields);
void write_message(int fd, const CompanionMessage& message);
// The next message; nothing when the stream ends before one starts. Throws
// Error when it ends inside one or a field is too large.
std::optional<CompanionMessage> read_message(int fd);

}  // namespace talvenmar
