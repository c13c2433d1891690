#include <sys/prctl.h>

#include <cerrno>
#include <string>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "cli/shell.hpp"

int main(int argc, char** argv) {
  // The seeds, the keys derived from them and the blinding values live in
  // this process's memory, and the seed texts in its environment block from
  // the start: no core file may hold them, and no debugger may read them. A
  // signal that dumps core still ends the process, without the dump.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    talvenmar::write_all(2, "Error: cannot keep the process out of core dumps: " +
                                talvenmar::os_error_text(errno) + "\n");
    return 1;
  }
  return talvenmar::run_shell(argc, argv);
}
