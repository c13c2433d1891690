#include "app/console.hpp"

#include <unistd.h>

#include <cerrno>

#include "engine/error.hpp"

namespace talvenmar {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void Console::flush() {
  if (buffer_.empty()) return;
  const int err = write_all(fd_, buffer_);
  buffer_.clear();
  if (err != 0) throw Fatal{"failed printing to stdout: " + os_error_text(err)};
}

}  // namespace talvenmar
