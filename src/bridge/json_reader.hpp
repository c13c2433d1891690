// The JSON reader of the agent bridge: RFC 8259 into nlohmann::json values,
// with exact fault descriptions and columns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenmar {

// Parses exactly one JSON value; only JSON white space (space, tab, LF, CR)
// may surround it. Numbers become unsigned 64-bit (non-negative integers),
// signed 64-bit (negative integers) or the nearest double (everything else,
// -0 and integers beyond 64 bits included); a member name given twice keeps
// the later value; at most 127 levels of nesting.
//
// Throws Error whose message is the fault's description followed by
// " at line {line} column {column}": the line counts LFs before the reported
// byte, the column is that byte's 1-based offset after the last LF (0 when it
// is the LF itself), and a fault at the end of the text reports its last byte.
//
// `text` must be valid UTF-8: its bytes are copied into strings unchecked.
// A string without escapes costs one scan and one copy of exactly its size;
// one with escapes is reserved once from its raw length.
nlohmann::json parse_json(std::string_view text);

// Told, while a string of 2 MiB or more without escapes is copied out of the
// text, which bytes of it have just been copied: [from, to), in order. The
// copy goes in pieces that end on 2 MiB boundaries of the text's addresses.
// The reader never needs those bytes again, so the caller may give their
// memory back, as long as it stays readable (reading as zeros, say): the
// message of a later fault reads them only to count line feeds, and a string
// without escapes holds none.
using CopiedText = std::function<void(const char* from, const char* to)>;

// The same without throwing, for callers that meet faults often: on a fault
// returns nothing and sets `error` to the message parse_json would throw.
// A fault costs well under one thrown exception. `copied`, when given, hears
// of the long strings' pieces as they are copied.
std::optional<nlohmann::json> try_parse_json(std::string_view text, std::string& error,
                                             const CopiedText& copied = {});

}  // namespace talvenmar
