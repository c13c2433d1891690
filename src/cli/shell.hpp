// The main routine: parse, mount, derive keys, assemble, dispatch, release, exit.
#pragma once

namespace talvenmar {

// Runs the whole program and returns the process exit status.
int run_shell(int argc, char** argv);

}  // namespace talvenmar
