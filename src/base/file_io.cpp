/*
 * Wraps the POSIX file calls the storage code needs, with most of them routed through g_sys, a
 * table of function pointers that starts as a copy of the real calls and that sys() hands out for
 * replacement. File owns one descriptor opened by open_fd or open_fd_at and closes it when
 * destroyed or assigned over. It retries calls interrupted by EINTR, turns other failures into
 * thrown Error values, and its positioned read and write loops continue after short transfers.
 * SequentialReader walks a File from offset zero in whole-unit pieces through one reused buffer.
 * The free functions give path lengths and message text, and write_all writes to a plain
 * descriptor, returning errno instead of throwing.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace talvenmar {
namespace {

// open and openat are declared variadic, so these wrappers give them the fixed signatures the
// table's pointer types require.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_stat(const char* path, struct stat* st) { return ::stat(path, st); }
int real_openat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}

// Entries are positional and follow SysCalls' field order exactly; REAL itself is never changed,
// so real_sys() can restore g_sys after a test swaps entries.
const SysCalls REAL = {real_open,   ::close,     ::fstat,    real_stat, ::pread, ::pwrite,
                       ::fdatasync, ::ftruncate, ::flock,    ::mkdir,   ::fsync, real_openat,
                       ::fstatat,   ::mkdirat,   ::renameat, ::unlinkat};

// A copy of REAL, so replacing one of its entries never alters the real table.
SysCalls g_sys = REAL;

int open_flags(File::Mode mode, File::Links links) {
  // O_NONBLOCK changes nothing for a regular file; it keeps an open of a FIFO
  // that another process put in the log's place from waiting for a peer.
  int flags = O_CLOEXEC | O_NONBLOCK;
  // With O_NOFOLLOW, a symbolic link as the last component makes the open fail with ELOOP instead
  // of reaching the link's target.
  if (links == File::Links::Refuse) flags |= O_NOFOLLOW;
  switch (mode) {
    case File::Mode::Read:
      return flags | O_RDONLY;
    case File::Mode::ReadWrite:
      return flags | O_RDWR;
    case File::Mode::CreateTruncate:
      return flags | O_WRONLY | O_CREAT | O_TRUNC;
    case File::Mode::CreateNew:
      // O_EXCL together with O_CREAT makes the open fail with EEXIST when anything already exists
      // at the path.
      return flags | O_RDWR | O_CREAT | O_EXCL;
    case File::Mode::Directory:
      return flags | O_RDONLY | O_DIRECTORY;
  }
  return flags;
}

int open_fd(const std::string& path, File::Mode mode, File::Links links) {
  const int flags = open_flags(mode, links);
  int fd;
  do {
    // Mode 0666 matters only when O_CREAT is set, and the umask then narrows it. EINTR restarts
    // the open; any other failure returns -1 and leaves errno for the caller.
    fd = sys().open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_fd_at(int dirfd, const char* name, File::Mode mode, mode_t permissions) {
  // Links are always refused here, whatever mode is asked for.
  const int flags = open_flags(mode, File::Links::Refuse);
  int fd;
  do {
    fd = sys().openat(dirfd, name, flags, permissions);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

SysCalls& sys() { return g_sys; }
const SysCalls& real_sys() { return REAL; }

File::File(const std::string& path, Mode mode, Links links) : fd_(open_fd(path, mode, links)) {
  // errno is read right after the failed open, before any other call can change it.
  if (fd_ < 0) throw os_error(errno);
}

std::optional<File> File::open(const std::string& path, Mode mode, Links links, int& error) {
  const int fd = open_fd(path, mode, links);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  // The private constructor takes ownership of fd.
  return File(fd);
}

std::optional<File> File::open_at(int dirfd, const char* name, Mode mode, mode_t permissions,
                                  int& error) {
  const int fd = open_fd_at(dirfd, name, mode, permissions);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return File(fd);
}

// close() is never retried: on Linux the descriptor is gone even after EINTR.
File::~File() {
  if (fd_ >= 0) sys().close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first so it is not leaked; the self-check keeps x =
    // std::move(x) from closing the descriptor it keeps.
    if (fd_ >= 0) sys().close(fd_);
    fd_ = other.fd_;
    // -1 marks the source as empty, so its destructor closes nothing.
    other.fd_ = -1;
  }
  return *this;
}

struct stat File::status() const {
  struct stat st;
  if (sys().fstat(fd_, &st) != 0) throw os_error(errno);
  return st;
}

std::uint64_t File::size() const { return static_cast<std::uint64_t>(status().st_size); }

void File::read_exact_at(void* buffer, std::size_t size, std::uint64_t offset) const {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = sys().pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    // A zero return means end of file came before size bytes. For example, 64 bytes wanted at
    // offset 100 of a 130-byte file gives 30 and then 0, which throws.
    if (n == 0) throw Error(ErrorKind::Io, "failed to fill whole buffer");
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

std::size_t File::read_at_most(void* buffer, std::size_t size, std::uint64_t offset) const {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // The offset is recomputed from done on each pass, so a retry after EINTR asks for the same
    // range again.
    const ssize_t n = sys().pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    // End of file ends the loop early, and the count read so far is returned.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::write_all_at(const void* buffer, std::size_t size, std::uint64_t offset) const {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = sys().pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    // A zero return for a nonzero size means no progress, so without this check the loop would
    // never end.
    if (n == 0) throw Error(ErrorKind::Io, "failed to write whole buffer");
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

void File::lock(int operation) const {
  int rc;
  do {
    rc = sys().flock(fd_, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw os_error(errno);
}

// end is rounded down to whole units, and the buffer is never larger than end_. For example, end
// 200, unit 64 and 1024 units per read give end_ 192 and a 192-byte buffer.
SequentialReader::SequentialReader(const File& file, std::uint64_t end, std::size_t unit,
                                   std::size_t units_per_read)
    : file_(file),
      end_(end / unit * unit),
      unit_(unit),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(units_per_read * unit, end_))) {}

std::span<const std::uint8_t> SequentialReader::next() {
  // This also covers end_ 0, where the buffer is empty.
  if (position_ >= end_) return {};
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - position_));
  // Partial units are dropped. With unit 64, end_ 192 and a 150-byte file, the read gives 150, got
  // becomes 128, end_ shrinks to 128, and the next call returns empty with position() 128.
  const std::size_t got = file_.read_at_most(buffer_.data(), wanted, position_) / unit_ * unit_;
  if (got < wanted) end_ = position_ + got;  // the file is shorter than promised
  position_ += got;
  return {buffer_.data(), got};
}

long long file_length(const std::string& path) {
  struct stat st;
  // stat's errno is left in place for the caller.
  if (sys().stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

const char* file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

void require_regular(const struct stat& st, std::string_view what, const std::string& path) {
  if (S_ISREG(st.st_mode)) return;
  throw Error(ErrorKind::Damaged, std::string(what) + " is not a regular file (" +
                                      file_kind(st.st_mode) + ") at path " + debug_quote(path));
}

Error os_error_at(int errnum, const std::string& path) {
  // Keeps the error kind os_error assigns to errnum but builds the message with the path appended.
  return Error(os_error(errnum).kind(), os_error_text(errnum) + " at path " + debug_quote(path));
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Calls ::write directly, outside the sys() table.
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
      // A timeout of -1 waits with no limit, and an interrupted poll also loops back to retry the
      // write; a poll that fails in any other way falls through and its errno is returned.
      if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return errno;
  }
  // 0 means every byte was written; empty input returns 0 at once.
  return 0;
}

}  // namespace talvenmar
