#include "app/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "engine/error.hpp"

namespace talvenmar {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return EIO;  // a descriptor that takes nothing and reports no error
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor left non-blocking by whoever set it up: wait until it
      // takes more, as a blocking one would.
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return errno;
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
