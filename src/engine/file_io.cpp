/*
 * Wraps the handful of POSIX calls the log needs so each one is reached through the table `g_sys`,
 * which starts as a copy of the real calls in `kReal`. `File` opens its descriptor in the
 * constructor and closes it in the destructor. Each method retries a call that fails with EINTR
 * and turns any other failure into `os_error`, so callers see either the full result or an
 * exception.
 */
#include "engine/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/error.hpp"

namespace talvenmar {
namespace {

// `::open` is variadic, so this wrapper gives it the fixed signature the table's `open` entry
// expects.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_stat(const char* path, struct stat* st) { return ::stat(path, st); }

const SysCalls kReal = {real_open, ::close,  ::fstat,     real_stat,  ::read,
                        ::pread,   ::pwrite, ::fdatasync, ::ftruncate};

// A separate copy, so entries changed through `sys()` never touch `kReal`, and `real_sys()` can
// put them back.
SysCalls g_sys = kReal;

}  // namespace

SysCalls& sys() { return g_sys; }
const SysCalls& real_sys() { return kReal; }

File::File(const std::string& path, Mode mode) {
  // O_NONBLOCK changes nothing for a regular file; it keeps an open of a FIFO
  // that another process put in the log's place from waiting for a peer.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::ReadWrite:
      flags |= O_RDWR;
      break;
    case Mode::CreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
  }
  do {
    // The 0666 mode only matters with O_CREAT, and the process umask still narrows it.
    fd_ = sys().open(path.c_str(), flags, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw os_error(errno);
}

// close() is never retried: on Linux the descriptor is gone even after EINTR.
File::~File() { sys().close(fd_); }

std::uint64_t File::size() const {
  struct stat st;
  if (sys().fstat(fd_, &st) != 0) throw os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::read_exact_at(void* buffer, std::size_t size, std::uint64_t offset) const {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = sys().pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    // A zero-byte read means end of file came before `size` bytes, so looping again would never
    // finish.
    if (n == 0) throw Error("failed to fill whole buffer");
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

std::size_t File::read_some(void* buffer, std::size_t size) const {
  for (;;) {
    const ssize_t n = sys().read(fd_, buffer, size);
    // Zero is returned as is, which is how callers see the end of the file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw os_error(errno);
  }
}

void File::write_all_at(const void* buffer, std::size_t size, std::uint64_t offset) const {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = sys().pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    // Treated as a device that accepts nothing more, since another try would spin forever.
    if (n == 0) throw Error("failed to write whole buffer");
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

void File::sync_data() const {
  if (sys().fdatasync(fd_) != 0) throw os_error(errno);
}

void File::truncate(std::uint64_t length) const {
  int rc;
  do {
    rc = sys().ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw os_error(errno);
}

long long file_length(const std::string& path) {
  struct stat st;
  // errno is left as stat set it, for callers that report it.
  if (sys().stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

}  // namespace talvenmar
