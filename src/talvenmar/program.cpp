#include "talvenmar/program.hpp"

#include <exception>
#include <string>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "cmdline/parser.hpp"
#include "cmdline/prefixed_style.hpp"
#include "talvenmar/commands.hpp"

namespace talvenmar::people {
namespace {

void report_error(std::string_view text) { write_all(2, "talvenmar: " + std::string(text) + "\n"); }

// A usage error found once the command line has parsed: reported as the
// parser reports its own.
int usage_error(std::string_view text, std::string_view command) {
  report_error(text);
  write_all(2, "Try 'talvenmar " + std::string(command) + " --help' for more information.\n");
  return STATUS_ERROR;
}

int run(const Command& command, const cmdline::Values& values, const EnvReader& env) {
  if (command.action.usage_error != nullptr) {
    const std::string text = command.action.usage_error(values);
    if (!text.empty()) return usage_error(text, command.name);
  }
  Session session(values, env);
  if (command.action.archive != ArchiveUse::kNone) {
    const std::optional<std::string> directory = session.archive_directory();
    if (!directory || directory->empty()) {
      return usage_error("no archive: give --archive DIR or set TALVENMAR_ARCHIVE_DIR",
                         command.name);
    }
    if (command.action.archive == ArchiveUse::kWrites) session.warn_if_default_key();
  }
  int status = STATUS_ERROR;
  try {
    status = command.action.run(session);
    session.report().flush();
  } catch (...) {
    session.finish();
    throw;
  }
  session.finish();
  return status;
}

}  // namespace

int run_talvenmar(const std::vector<std::string_view>& args, const EnvReader& env) {
  // Texts name the program "talvenmar" however it was invoked, as its
  // errors at run time do.
  std::vector<std::string_view> named = args;
  if (named.empty()) named.emplace_back();
  named.front() = program_table().name;
  const cmdline::Outcome<Runner> outcome =
      cmdline::parse(program_table(), cmdline::PREFIXED_STYLE, named);
  if (!outcome.parsed) {
    write_all(outcome.stop.to_stderr ? 2 : 1, outcome.stop.text);
    return outcome.stop.exit_status;
  }
  try {
    return run(*outcome.parsed->command, outcome.parsed->values, env);
  } catch (const Error& error) {
    report_error(error.report());
  } catch (const Fatal& fatal) {
    report_error(fatal.message);
  } catch (const std::exception& unexpected) {
    // Memory exhausted, say: still an orderly end with the error status.
    report_error(unexpected.what());
  }
  return STATUS_ERROR;
}

}  // namespace talvenmar::people
