// The JSON reader of the agent bridge: RFC 8259 into nlohmann::json values,
// with exact fault descriptions and columns.
#pragma once

#include <functional>
#include <optional>
#include <span>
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

// Told of one member of an object: its name and its value's text (white
// space before it included).
using MemberText = std::function<void(const std::string& name, std::string_view value)>;

// Reads `text` as try_parse_json does, accepting exactly the same texts and
// setting `error` to the same message, but builds nothing: the memory it
// takes does not grow with the text. When the text is an object, `member`
// (if given) hears of each of its members in order, a name given twice
// twice.
bool check_json(std::string_view text, std::string& error, const MemberText& member = {});

// The rest of these read only text that check_json has accepted, or the text
// of a value in it that check_json handed out (they do not check it again).

// The value of such a text, as try_parse_json reads it.
nlohmann::json build_json(std::string_view text, const CopiedText& copied = {});

// Appends to `out` what write_json writes of the value of such a text,
// without building its arrays and objects: beside the text written it takes
// at most one small entry (24 bytes) and the name of each member of the
// objects being written, and the largest string in it.
void write_json_text(std::string_view text, std::string& out);

// One member's value met by visit_members, to be built or stepped over.
class JsonMember {
 public:
  // The value's first byte: '"', '[', '{', 'n', 't', 'f', '-' or a digit.
  virtual char first() = 0;
  // The value, as try_parse_json reads it.
  virtual nlohmann::json build() = 0;
  // The value's text, stepped over.
  virtual std::string_view text() = 0;

 protected:
  ~JsonMember() = default;
};

using MemberVisitor = std::function<void(const std::string& name, JsonMember& value)>;

// For such a text that is an object: calls `visit` with each member in
// order. A value that `visit` neither builds nor takes the text of is stepped
// over without building anything. Strings built hear of `copied` as
// try_parse_json's do.
void visit_members(std::string_view text, const MemberVisitor& visit,
                   const CopiedText& copied = {});

// For such a text that is an array: calls `visit` with each element in order
// until it returns false. An element that `visit` neither builds nor takes
// the text of is stepped over without building anything.
using ElementVisitor = std::function<bool(JsonMember& element)>;
void visit_elements(std::string_view text, const ElementVisitor& visit,
                    const CopiedText& copied = {});

// A value of the same kind as such a text's, for readers that only look at
// its kind: an empty string, array or object for one, and numbers and
// literals as they are.
nlohmann::json build_kind(std::string_view text);

// For such a text: when it is an object, an object of those of its members
// named in `names` that it holds, each a string as it stands or an empty value
// of its kind (build_kind); otherwise a value of its kind. For readers that
// look only at those members and want them only when they are strings.
nlohmann::json build_string_members(std::string_view text, std::span<const std::string_view> names,
                                    const CopiedText& copied = {});

}  // namespace talvenmar
