/*
 * Sends the buffered console text to its descriptor.
 */
#include "cli/console.hpp"

#include "base/error.hpp"
#include "base/file_io.hpp"

namespace talvenmar {

void Console::flush() {
  if (buffer_.empty()) return;
  const int err = write_all(fd_, buffer_);
  // Cleared even when the write fails, so that text is never written twice.
  buffer_.clear();
  if (err != 0) throw Fatal{"failed printing to stdout: " + os_error_text(err)};
}

}  // namespace talvenmar
