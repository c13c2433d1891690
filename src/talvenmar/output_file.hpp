// Files that talvenmar's commands write for the person who runs them (-o OUT).
#pragma once

#include <string>
#include <string_view>

namespace talvenmar::people {

// Writes `bytes` to `path` whole or not at all: into a new file beside it,
// flushed, then renamed over it; the new file is removed when anything
// fails. Throws Error naming `path`.
void write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace talvenmar::people
