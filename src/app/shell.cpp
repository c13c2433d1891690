/*
 * run_shell ignores its arguments and does nothing but return 1.
 */
#include "app/shell.hpp"

namespace talvenmar {

int run_shell(int, char**) { return 1; }

}  // namespace talvenmar
