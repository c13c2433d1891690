// Files named on talvenmar's command line, "-" meaning standard input: read
// once from their start as streams, so that a document of any size costs one
// buffer. Opened blocking and following symbolic links, as any command-line
// tool opens its input: a named pipe or process substitution works. Opening
// costs one system call: what else is known of the file is asked for only
// when needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "chronicle/content_dedup.hpp"

namespace talvenmar::people {

class InputFile {
 public:
  // `name` must outlive the object. Throws Error (kind NotFound or Io)
  // "cannot read <name>: <reason>".
  explicit InputFile(std::string_view name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Up to `size` bytes, fewer only at the end (0 there); throws Error as above.
  std::size_t read(void* buffer, std::size_t size);
  // The size of a regular file; none for standard input, a pipe or a device.
  std::optional<std::uint64_t> size() const;
  // The input is read to its end in order: the system may read ahead
  // further. Only advice.
  void read_sequentially() const;
  // "standard input", or the name in double quotes.
  std::string shown() const;

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::string_view name_;
};

// The whole of a small input, at most `limit` bytes: one byte more is read,
// so a longer input comes back `limit` + 1 bytes long.
std::string read_at_most(std::string_view name, std::size_t limit);

// The SHA-256 of a whole input, read in pieces, with a progress line labelled
// `label` for a long one.
Digest hash_input(std::string_view name, std::string_view label);

// What archiving a whole input needs (its SHA-256, length and
// homomorphic_hash), read once through `buffer`. An input longer than the
// buffer is read ahead further and gets a progress line labelled `label` and
// the input's shown name. Throws as InputFile does.
DocumentHashes hash_document_input(std::string_view name, std::string_view label,
                                   std::span<char> buffer);

}  // namespace talvenmar::people
