// The program talvenmar: parses its command line against the table
// (commands.hpp), runs the command and turns the outcome into its exit
// status, writing to standard output and standard error.
#pragma once

#include <string_view>
#include <vector>

#include "archive/settings.hpp"

namespace talvenmar::people {

// `args` is the whole argument vector, args[0] naming the executable. `env`
// reads the environment (the process's by default). Answers the exit status:
// 0, 1 for a negative verdict, 2 for an error or a usage error, which is
// reported on standard error after "talvenmar: ".
int run_talvenmar(const std::vector<std::string_view>& args, const EnvReader& env = {});

}  // namespace talvenmar::people
