// The commands that work on an archive directory: archiving files and finding
// a document's records.
#pragma once

#include <cstddef>
#include <string>

#include "cmdline/values.hpp"
#include "talvenmar/session.hpp"

namespace talvenmar::people {

// add [FILE|-]... [--json]: every file is read and hashed first, once, as a
// stream; then all of them are appended as one batch with one flush of the
// log, and the checkpoint is brought up to them. A file that cannot be read
// stops the command before anything is appended.
int run_add(Session& session);
// Without FILE, standard input is read unless it is a terminal; "-" may be
// given once.
std::string add_usage_error(const cmdline::Values& values);

// find (FILE|-|--sha256 HEX) [--json]: the document's records, status 1 when
// there is none.
int run_find(Session& session);
// Exactly one of FILE and --sha256, which takes 64 hexadecimal digits.
std::string find_usage_error(const cmdline::Values& values);

// The buffer add reads every file through.
inline constexpr std::size_t ADD_BUFFER_BYTES = std::size_t{1} << 20;

}  // namespace talvenmar::people
