// The few file operations the chronicle needs, behind one narrow seam.
//
// Every system call on the log, the dedup store and the archive directory goes
// through `sys()`, a table of function pointers that defaults to the real
// calls; tests swap entries to inject failures (a failed open, a short read, a
// write that stops part-way, a failed flush) without mocking any engine.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace talvenmar {

struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, std::size_t size, off_t offset);
  int (*fdatasync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*flock)(int fd, int operation);
  int (*mkdir)(const char* path, mode_t mode);
  int (*fsync)(int fd);
  // The calls relative to an open directory.
  int (*openat)(int dirfd, const char* name, int flags, mode_t mode);
  int (*fstatat)(int dirfd, const char* name, struct stat* st, int flags);
  int (*mkdirat)(int dirfd, const char* name, mode_t mode);
  int (*renameat)(int from_dirfd, const char* from, int to_dirfd, const char* to);
  int (*unlinkat)(int dirfd, const char* name, int flags);
};

// The table in force. Not thread-safe to change while file work runs.
SysCalls& sys();
// The real calls, for restoring the table.
const SysCalls& real_sys();

// An open file descriptor, closed when dropped (which also releases its lock).
// Failures throw Error with the operating system's text; short transfers throw
// the fixed texts below.
class File {
 public:
  enum class Mode {
    Read,
    ReadWrite,
    CreateTruncate,
    CreateNew,  // read and write; fails with EEXIST when the path exists
    Directory,  // a directory, read only, for flushing its entries
  };
  // Refuse: a symbolic link in the last component fails the open (ELOOP).
  enum class Links { Follow, Refuse };

  // Every open is close-on-exec and non-blocking (an open of a named pipe
  // never waits for a peer); created files get mode 0666 less the umask.
  File(const std::string& path, Mode mode, Links links = Links::Follow);
  // The same, answering the operating system's error number instead of
  // throwing it.
  static std::optional<File> open(const std::string& path, Mode mode, Links links, int& error);
  // Opens `name` in the directory open as `dirfd`, never following a symbolic
  // link in its place; a created file gets `permissions` less the umask.
  // Answers the operating system's error number instead of throwing it.
  static std::optional<File> open_at(int dirfd, const char* name, Mode mode, mode_t permissions,
                                     int& error);
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  struct stat status() const;
  std::uint64_t size() const;
  // Reads exactly `size` bytes at `offset`, or throws "failed to fill whole buffer".
  void read_exact_at(void* buffer, std::size_t size, std::uint64_t offset) const;
  // Reads up to `size` bytes at `offset`, fewer only at the end of the file.
  std::size_t read_at_most(void* buffer, std::size_t size, std::uint64_t offset) const;
  // Writes all bytes at `offset`, or throws "failed to write whole buffer" when
  // the device takes no more.
  void write_all_at(const void* buffer, std::size_t size, std::uint64_t offset) const;
  // Forces the data and the file's length to stable storage.
  void sync_data() const;
  void truncate(std::uint64_t length) const;
  // Takes an advisory lock on the whole file (flock: LOCK_SH or LOCK_EX,
  // optionally with LOCK_NB), waiting for it unless LOCK_NB is given; held
  // until the descriptor is closed or LOCK_UN releases it.
  void lock(int operation) const;

  int descriptor() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_;
};

// Reads an open file from its start up to `end`, in order, one buffer at a
// time; every piece is a whole number of `unit`-byte entries.
class SequentialReader {
 public:
  SequentialReader(const File& file, std::uint64_t end, std::size_t unit,
                   std::size_t units_per_read = 1024);
  // The next piece, or an empty one at `end` or at the end of the file when
  // it holds fewer bytes than `end` (a partial entry there is left out).
  std::span<const std::uint8_t> next();
  // The offset of the next piece: where the reading stopped once next() has
  // come back empty.
  std::uint64_t position() const { return position_; }

 private:
  const File& file_;
  std::uint64_t end_;
  std::size_t unit_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t position_ = 0;
};

// Length of the file at `path`, or -1 with errno set when it cannot be read.
long long file_length(const std::string& path);

// What a file that is not a regular one is, for messages: "a symbolic link",
// "a directory", "a named pipe", "a socket", "a device"; "a special file"
// for anything else.
const char* file_kind(mode_t mode);

// Throws "<what> is not a regular file (<kind>) at path "<path>"" unless
// `st` describes a regular file.
void require_regular(const struct stat& st, std::string_view what, const std::string& path);

// The operating system's text for `errnum`, then " at path " and `path` in
// debug quoting.
Error os_error_at(int errnum, const std::string& path);

// Writes all of `bytes` to `fd`, retrying after interruptions and partial
// writes and waiting while a non-blocking descriptor is full; returns 0 or the
// errno of the failure.
int write_all(int fd, std::string_view bytes);

}  // namespace talvenmar
