// Help screens in sections ("Usage:", "Commands:", "Options:", each option
// with its default) and argument errors as "error: " and the message, tips,
// the usage line and "For more information, try '--help'.".
#pragma once

#include <string>

#include "cmdline/style.hpp"

namespace talvenmar::cmdline {

std::string sectioned_help(const Level& level);
std::string sectioned_error(const ParseError& error);

inline constexpr Style SECTIONED_STYLE{&sectioned_help, &sectioned_error};

}  // namespace talvenmar::cmdline
