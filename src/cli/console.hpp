// Standard output for reports: lines collect in a buffer and leave in as few
// writes as its size allows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenmar {

// A report shorter than this leaves in one write; a longer one (the frames of
// a large payload) leaves in pieces of about this size, so that the buffer
// stays small: a fresh page of memory costs more than a write.
inline constexpr std::size_t CONSOLE_BUFFER_SIZE = 16 * 1024;

class Console {
 public:
  explicit Console(int fd = 1) : fd_(fd) { buffer_.reserve(2 * CONSOLE_BUFFER_SIZE); }

  // Adds one line and its line feed.
  Console& line(std::string_view text) {
    buffer_.append(text);
    return append('\n');
  }
  // Adds text without a line feed, for reports that build a line in pieces;
  // such a report ends each line with '\n' itself.
  Console& append(std::string_view text) {
    buffer_.append(text);
    return written_when_full();
  }
  Console& append(char c) {
    buffer_.push_back(c);
    return written_when_full();
  }
  // Writes the buffer out completely. Throws Fatal "failed printing to stdout: "
  // and the operating system's text when the write fails.
  void flush();

 private:
  Console& written_when_full() {
    if (buffer_.size() >= CONSOLE_BUFFER_SIZE) flush();
    return *this;
  }

  int fd_;
  std::string buffer_;
};

}  // namespace talvenmar
