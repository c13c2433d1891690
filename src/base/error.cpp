/*
 * Implements the Error type's cause chains and their console form, plus helpers that turn an errno
 * value into text and into an Error of the matching kind.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace talvenmar {

Error::Error(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {}

Error::Error(ErrorKind kind, std::string message, std::vector<std::string> causes)
    : kind_(kind), message_(std::move(message)), causes_(std::move(causes)) {}

// The current message becomes the first cause, ahead of its own causes: Error("b",
// {"c"}).wrapped("a") has message "a" and causes {"b", "c"}, and keeps the original kind.
Error Error::wrapped(std::string outer) const {
  std::vector<std::string> chain;
  chain.reserve(causes_.size() + 1);
  chain.push_back(message_);
  chain.insert(chain.end(), causes_.begin(), causes_.end());
  return Error(kind_, std::move(outer), std::move(chain));
}

std::string Error::report() const {
  std::string text = message_;
  if (causes_.empty()) return text;
  text += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    text += "\n    ";
    // A single cause is printed unnumbered; with two causes the lines read "0: ..." and "1: ...".
    if (causes_.size() > 1) text += std::to_string(i) + ": ";
    text += causes_[i];
  }
  return text;
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) {
  // Only ENOENT maps to NotFound; every other errno value becomes Io.
  return Error(errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, os_error_text(errnum));
}

}  // namespace talvenmar
