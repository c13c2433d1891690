/*
 * Writes an output file whole or not at all, through a temporary file beside the target that is
 * flushed and then renamed over it.
 */
#include "talvenmar/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/error.hpp"
#include "base/file_io.hpp"

namespace talvenmar::people {

void write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target(path);
  // The temporary name hides the file and ends with the process id. For out/proof.txt and process
  // 4242 it is out/.proof.txt.tmp-4242.
  const std::string temporary = (target.parent_path() / ("." + target.filename().string() +
                                                         ".tmp-" + std::to_string(::getpid())))
                                    .string();
  // Because of O_EXCL, a leftover file with that name makes the open fail instead of being
  // overwritten.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw os_error_at(errno, path);
  try {
    if (const int error = write_all(fd, bytes); error != 0) throw os_error_at(error, path);
    // fsync runs before the rename, so the target never names unflushed bytes.
    if (::fsync(fd) != 0) throw os_error_at(errno, path);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw os_error_at(error, path);
  }
  // rename replaces an existing target in one step.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw os_error_at(error, path);
  }
}

}  // namespace talvenmar::people
