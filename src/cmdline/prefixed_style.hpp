// Help screens that start with the usage line and describe every option, and
// argument errors on one line after the program's name, then where to read
// more:
//
//   talvenmar: unknown option '--kee' (did you mean '--key'?)
//   Try 'talvenmar check --help' for more information.
#pragma once

#include <string>

#include "cmdline/style.hpp"

namespace talvenmar::cmdline {

std::string prefixed_help(const Level& level);
std::string prefixed_error(const ParseError& error);

inline constexpr Style PREFIXED_STYLE{&prefixed_help, &prefixed_error};

}  // namespace talvenmar::cmdline
