#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "talvenmar/program.hpp"

int main(int argc, char** argv) {
  // The seeds and the keys derived from them live in this process's memory:
  // no core file may hold them, and no debugger may read them.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    talvenmar::write_all(2, "talvenmar: cannot keep the process out of core dumps: " +
                                talvenmar::os_error_text(errno) + "\n");
    return 2;
  }
  // A closed pipe on standard output surfaces as a failed write (EPIPE),
  // reported with status 2, not as the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv, argv + argc);
  return talvenmar::people::run_talvenmar(args);
}
