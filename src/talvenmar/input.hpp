// Files named on talvenmar's command line, "-" meaning standard input: read
// once from their start as streams, so that a document of any size costs one
// buffer. Opened blocking and following symbolic links, as any command-line
// tool opens its input: a named pipe or process substitution works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.hpp"

namespace talvenmar::people {

class InputFile {
 public:
  // Throws Error (kind NotFound or Io) "cannot read <name>: <reason>".
  explicit InputFile(std::string_view name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Up to `size` bytes, fewer only at the end (0 there); throws Error as above.
  std::size_t read(void* buffer, std::size_t size);
  // The size of a regular file; none for standard input, a pipe or a device.
  std::optional<std::uint64_t> size() const { return size_; }
  // "standard input", or the name in double quotes.
  const std::string& shown() const { return shown_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::optional<std::uint64_t> size_;
  std::string shown_;
};

// The whole of a small input, at most `limit` bytes: one byte more is read,
// so a longer input comes back `limit` + 1 bytes long.
std::string read_at_most(std::string_view name, std::size_t limit);

// The SHA-256 of a whole input, read in pieces, with a progress line labelled
// `label` for a long one.
Digest hash_input(std::string_view name, std::string_view label);

}  // namespace talvenmar::people
