/*
 * Looks up parsed values by id with linear scans over the entries in the order they were added.
 * The single-value readers use the first entry for an id; texts collects every one.
 */
#include "cmdline/values.hpp"

#include <stdexcept>

namespace talvenmar::cmdline {

// The first entry wins, so for a repeated id the earliest value taken is returned, and a given
// value, added before defaults, comes before a default.
const Values::Entry* Values::find(std::string_view id) const {
  for (const Entry& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string_view Values::text(std::string_view id) const {
  const Entry* entry = find(id);
  if (entry == nullptr) throw std::logic_error("no value for id " + std::string(id));
  return entry->text;
}

std::uint64_t Values::number(std::string_view id) const {
  const Entry* entry = find(id);
  if (entry == nullptr) throw std::logic_error("no value for id " + std::string(id));
  return entry->number;
}

std::optional<std::string_view> Values::optional_text(std::string_view id) const {
  const Entry* entry = find(id);
  if (entry == nullptr) return std::nullopt;
  return entry->text;
}

std::optional<std::uint64_t> Values::optional_number(std::string_view id) const {
  const Entry* entry = find(id);
  if (entry == nullptr) return std::nullopt;
  return entry->number;
}

// Every entry with the id contributes, in the order added, and an absent id gives an empty vector.
std::vector<std::string_view> Values::texts(std::string_view id) const {
  std::vector<std::string_view> texts;
  for (const Entry& entry : entries_) {
    if (entry.id == id) texts.push_back(entry.text);
  }
  return texts;
}

}  // namespace talvenmar::cmdline
