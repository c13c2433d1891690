// The few file operations the chronicle log needs, behind one narrow seam.
//
// Every system call on the log goes through `sys()`, a table of function
// pointers that defaults to the real calls; tests swap entries to inject
// failures (a failed open, a short read, a write that stops part-way, a failed
// flush) without mocking any engine.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvenmar {

struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, std::size_t size, off_t offset);
  int (*fdatasync)(int fd);
  int (*ftruncate)(int fd, off_t length);
};

// The table in force. Not thread-safe to change while file work runs.
SysCalls& sys();
// The real calls, for restoring the table.
const SysCalls& real_sys();

// An open file descriptor, closed when dropped. Failures throw Error with the
// operating system's text; short transfers throw the fixed texts below.
class File {
 public:
  enum class Mode { Read, ReadWrite, CreateTruncate };
  File(const std::string& path, Mode mode);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t size() const;
  // Reads exactly `size` bytes at `offset`, or throws "failed to fill whole buffer".
  void read_exact_at(void* buffer, std::size_t size, std::uint64_t offset) const;
  // Reads up to `size` bytes from the current position; 0 at the end.
  std::size_t read_some(void* buffer, std::size_t size) const;
  // Writes all bytes at `offset`, or throws "failed to write whole buffer" when
  // the device takes no more.
  void write_all_at(const void* buffer, std::size_t size, std::uint64_t offset) const;
  // Forces the data and the file's length to stable storage.
  void sync_data() const;
  void truncate(std::uint64_t length) const;

 private:
  int fd_;
};

// Length of the file at `path`, or -1 with errno set when it cannot be read.
long long file_length(const std::string& path);

}  // namespace talvenmar
