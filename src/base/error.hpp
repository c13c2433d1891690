// The program's one failure type, and the fatal stop of a broken invariant.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace talvenmar {

// What kind of failure an Error is, set where it is thrown, so that callers
// decide by it rather than by the text of the message.
enum class ErrorKind {
  Unspecified,
  // Something asked for does not exist: a record beyond the log, a path.
  NotFound,
  // A file holds what it never may: a tile missing, cut, too large or not
  // matching what the signed checkpoint covers; a checkpoint that does not
  // open; something other than a regular file where one belongs.
  Damaged,
  // The operating system failed a call (its text and number in the message).
  Io,
  // Writes refused: after a failed flush or a fork found, or on a file a
  // writer may not trust (another user's, writable by others, linked).
  Refused,
  // A value given by the caller that cannot be used.
  InvalidArgument,
};

// A failure: a kind, a message text and, outermost first, the texts of the
// causes it wraps. Negative verdicts (a broken chain, a proof that does not
// verify) are plain values and never an Error.
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {});
  Error(ErrorKind kind, std::string message, std::vector<std::string> causes = {});

  const char* what() const noexcept override { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error of the same kind with `outer` as its message and this
  // error's chain as causes.
  Error wrapped(std::string outer) const;

  // The whole chain as the console shows it: the message, then a blank line,
  // "Caused by:" and one indented line per cause (numbered from 0 when there
  // is more than one).
  std::string report() const;

 private:
  ErrorKind kind_ = ErrorKind::Unspecified;
  std::string message_;
  std::vector<std::string> causes_;
};

// The operating system's text for `errnum`, then " (os error N)".
std::string os_error_text(int errnum);
// An Io error with that text (NotFound for ENOENT).
Error os_error(int errnum);

// A broken invariant that ends the run at once with status 101 after the
// per-run directory has been removed: a failed consistency check of the
// demonstration, standard output that cannot be written, an exhausted counter.
struct Fatal {
  std::string message;
};

}  // namespace talvenmar
