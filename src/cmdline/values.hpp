// The values of one parsed command line, read by the ids the table declares.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvenmar::cmdline {

// Texts refer to the argument vector they came from (or to the table's
// defaults), which must outlive the Values: nothing is copied, so a value can
// be as long as an argument.
class Values {
 public:
  struct Entry {
    std::string_view id;
    std::string_view text;     // as typed; empty for a flag
    std::uint64_t number = 0;  // the value of a kUnsigned option or argument
  };

  void add(Entry entry) { entries_.push_back(entry); }

  // Whether an option (given or defaulted), flag or argument with this id is present.
  bool has(std::string_view id) const { return find(id) != nullptr; }
  bool flag(std::string_view id) const { return has(id); }
  // The value of a present id; throws std::logic_error for an absent one,
  // which the table's defaults and requirements rule out.
  std::string_view text(std::string_view id) const;
  std::uint64_t number(std::string_view id) const;
  std::optional<std::string_view> optional_text(std::string_view id) const;
  std::optional<std::uint64_t> optional_number(std::string_view id) const;
  // Every value of a repeatable argument or option, in the order given.
  std::vector<std::string_view> texts(std::string_view id) const;
  // Everything present, in the order taken (defaults last).
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  const Entry* find(std::string_view id) const;
  std::vector<Entry> entries_;
};

}  // namespace talvenmar::cmdline
