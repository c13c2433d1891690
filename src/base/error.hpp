// The program's one failure type, and the fatal stop of a broken invariant.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace talvenmar {

// A failure: a message text and, outermost first, the texts of the causes it
// wraps. Negative verdicts (a broken chain, a proof that does not verify) are
// plain values and never an Error.
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {});

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error with `outer` as its message and this error's chain as causes.
  Error wrapped(std::string outer) const;

  // The whole chain as the console shows it: the message, then a blank line,
  // "Caused by:" and one indented line per cause (numbered from 0 when there
  // is more than one).
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The operating system's text for `errnum`, then " (os error N)".
std::string os_error_text(int errnum);
Error os_error(int errnum);

// A broken invariant that ends the run at once with status 101 after the
// per-run directory has been removed: a failed consistency check of the
// demonstration, standard output that cannot be written, an exhausted counter.
struct Fatal {
  std::string message;
};

}  // namespace talvenmar
