#include "qr_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "optical/qr_symbol.hpp"
#include "test_support.hpp"

extern char** environ;

namespace talvenmar::testing {
namespace {

std::string found(const OutsideTool& tool) {
  if (const auto reason = why_missing(tool)) {
    ADD_FAILURE() << *reason;
    return "";
  }
  return tool.path;
}

}  // namespace

std::string convert_tool() { return found(imagemagick_convert()); }
std::string zbarimg_tool() { return found(zbarimg()); }
std::string chromium_tool() { return found(chromium()); }

ToolRun run_tool(const std::vector<std::string>& argv) {
  ScratchDir scratch;
  const std::string out_path = scratch.path() + "/out";
  const std::string err_path = scratch.path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  ToolRun run;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

std::string camera_picture(const std::string& png, int seed) {
  ScratchDir scratch;
  write_file(scratch.path() + "/in.png", png);
  const ToolRun run = run_tool(
      {convert_tool(), scratch.path() + "/in.png", "-resize", "150%", "-virtual-pixel", "white",
       "-distort", "Perspective",
       // the corners, moved to (4%,3%) (95%,6%) (2%,97%) (98%,93%)
       "0,0 %[fx:w*0.04],%[fx:h*0.03]  %[fx:w-1],0 %[fx:w*0.95],%[fx:h*0.06]  "
       "0,%[fx:h-1] %[fx:w*0.02],%[fx:h*0.97]  %[fx:w-1],%[fx:h-1] %[fx:w*0.98],%[fx:h*0.93]",
       "-background", "white", "-rotate", "7", "-blur", "0x1", "-colorspace", "Gray", "-seed",
       std::to_string(seed), "-attenuate", "0.5", "+noise", "Gaussian", "-quality", "40",
       scratch.path() + "/out.jpg"});
  EXPECT_EQ(run.status, 0) << run.err;
  return read_file(scratch.path() + "/out.jpg");
}

std::string drawn(const std::string& text, int version, int module_pixels, QrLevel level) {
  return symbol_png(encode_qr_symbol(text, version, level), module_pixels);
}

}  // namespace talvenmar::testing
