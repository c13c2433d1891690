// The JSON reader on arbitrary UTF-8 text, against nlohmann::json::parse as a
// second reader of the same grammar:
//  - whatever ours accepts, the library accepts with the same value (same
//    kinds of number, same bits of every double), and ours survives a round
//    trip through the writer unchanged;
//  - whatever the library accepts, ours accepts with the same value, apart
//    from the differences below.
//
// Where the two readers legitimately differ, and how each is allowed for:
//  - Nesting: ours stops at the 128th level, the library has no limit. A
//    text the library reads with deeper nesting must fail in ours with
//    "recursion limit exceeded".
//  - "-0": ours reads it as the double -0.0, the library as the signed
//    integer 0 (the only way the library makes a signed zero integer).
//  - A byte order mark at the start: the library skips it, ours refuses it
//    (U+FEFF is not white space to the bridge either). Ours reads the text
//    after it.
//  - A NUL byte outside a string ends the text for the library; ours calls
//    it a trailing character. Ours reads the text up to the first NUL.
// Everything else agrees: a member name given twice keeps the later value
// whole in both, integers beyond 64 bits become the nearest double in both,
// numbers beyond a double fail in both, and both refuse unpaired surrogate
// escapes.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "bridge/json_reader.hpp"
#include "bridge/json_writer.hpp"

namespace {

using nlohmann::json;

constexpr int MAX_DEPTH = 127;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Same structure, same kinds, same strings and the same bits of every double;
// `ours` may hold -0.0 where `theirs` holds the signed integer 0.
bool same(const json& ours, const json& theirs) {
  if (ours.is_number_float() && theirs.is_number_integer() && theirs.get<std::int64_t>() == 0) {
    return std::bit_cast<std::uint64_t>(ours.get<double>()) == std::bit_cast<std::uint64_t>(-0.0);
  }
  if (ours.type() != theirs.type()) return false;
  switch (ours.type()) {
    case json::value_t::object: {
      const auto& a = ours.get_ref<const json::object_t&>();
      const auto& b = theirs.get_ref<const json::object_t&>();
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !same(i->second, j->second)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      const auto& a = ours.get_ref<const json::array_t&>();
      const auto& b = theirs.get_ref<const json::array_t&>();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(ours.get<double>()) ==
             std::bit_cast<std::uint64_t>(theirs.get<double>());
    default:
      return ours == theirs;
  }
}

// Levels of arrays and objects: 0 for a scalar, 1 for [] or {}.
int depth(const json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& element : value) deepest = std::max(deepest, depth(element));
    ++deepest;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader takes UTF-8 only; the bridge checks every line before parsing.
  if (!talvenmar::is_valid_utf8(text)) return 0;

  std::string error;
  const auto ours = talvenmar::try_parse_json(text, error);
  // The checking reader accepts exactly the same texts with the same faults;
  // of an object, the members it hands out and those visit_members builds
  // make up the same value.
  std::string check_error;
  json checked_members = json::object();
  const bool checked = talvenmar::check_json(text, check_error,
                                             [&](const std::string& name, std::string_view value) {
                                               checked_members[name] = talvenmar::build_json(value);
                                             });
  if (checked != ours.has_value() || (!checked && check_error != error)) std::abort();
  if (ours && ours->is_object()) {
    // Members are built, taken as text or stepped over in turn; one stepped
    // over counts with the value the whole reader gave it, and the members
    // after it show that it was stepped over correctly.
    json visited = json::object();
    std::size_t index = 0;
    talvenmar::visit_members(text, [&](const std::string& name, talvenmar::JsonMember& value) {
      switch (index++ % 3) {
        case 0:
          visited[name] = value.build();
          break;
        case 1:
          visited[name] = talvenmar::build_json(value.text());
          break;
        default:
          visited[name] = ours->at(name);
          break;
      }
    });
    if (!same(checked_members, *ours) || !same(visited, *ours)) std::abort();
  }
  if (ours) {
    const json theirs = json::parse(text, nullptr, false);
    if (theirs.is_discarded() || !same(*ours, theirs)) std::abort();
    const std::string written = talvenmar::to_json_text(*ours);
    // Written straight from the text, without building it, it is the same.
    std::string written_from_text;
    talvenmar::write_json_text(text, written_from_text);
    if (written_from_text != written) std::abort();
    const json again = talvenmar::parse_json(written);
    if (!same(again, *ours) || talvenmar::to_json_text(again) != written) std::abort();
    return 0;
  }

  const json theirs = json::parse(text, nullptr, false);
  if (theirs.is_discarded()) return 0;
  std::string_view read_by_ours = text;
  if (read_by_ours.starts_with(BYTE_ORDER_MARK)) read_by_ours.remove_prefix(BYTE_ORDER_MARK.size());
  read_by_ours = read_by_ours.substr(0, read_by_ours.find('\0'));
  const auto again = talvenmar::try_parse_json(read_by_ours, error);
  if (depth(theirs) > MAX_DEPTH) {
    if (again || !error.starts_with("recursion limit exceeded at ")) std::abort();
    return 0;
  }
  if (!again || !same(*again, theirs)) std::abort();
  return 0;
}
