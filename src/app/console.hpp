// Standard output for reports: lines collect in a buffer and leave in one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenmar {

class Console {
 public:
  explicit Console(int fd = 1) : fd_(fd) {}
  ~Console() = default;

  // Adds one line and its line feed to the buffer.
  Console& line(std::string_view text);
  // Adds text without a line feed, for reports that build a line in pieces
  // straight into the buffer; such a report ends each line with '\n' itself.
  Console& append(std::string_view text) {
    buffer_.append(text);
    return *this;
  }
  Console& append(char c) {
    buffer_.push_back(c);
    return *this;
  }
  // Makes room for `bytes` more bytes, so that a long report is not copied
  // while it grows.
  void reserve(std::size_t bytes) { buffer_.reserve(buffer_.size() + bytes); }
  // Writes the buffer out completely. Throws Fatal "failed printing to stdout: "
  // and the operating system's text when the write fails.
  void flush();

  const std::string& pending() const { return buffer_; }

 private:
  int fd_;
  std::string buffer_;
};

// Writes all of `bytes` to `fd`, retrying on EINTR; returns 0 or the errno.
int write_all(int fd, std::string_view bytes);

}  // namespace talvenmar
