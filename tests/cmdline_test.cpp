/*
 * Tests the command-line parser against one fixed program table: the parse outcome of many command
 * lines, which stream and exit status each stop gets, and the exact help and error texts of the
 * prefixed style. The table nests commands two levels deep and mixes global options, grouped
 * options, defaults and argument counts. parse_with puts the program name in front of each case
 * and keeps the strings alive for the parsed values. The RECORDED style turns help and faults into
 * short tokens, so outcome_of can reduce any result to one line that a case compares.
 */
#include <span>
#include <string>
#include <vector>

#include "cmdline/command_table.hpp"
#include "cmdline/parser.hpp"
#include "cmdline/prefixed_style.hpp"
#include "test_support.hpp"

namespace talvenmar::cmdline {
namespace {

// A table with what talvenmar-archive's does not have: arguments, global
// options, a group of commands, switches and options that exclude each other.
using Id = int;

// archive is global, so it is also accepted after a command ("check p --archive=A") and is listed
// in check's help. version is not global: "--version check" stops with "prog 1.2.3\n", but "check
// --version" is an unknown option.
constexpr Option PROGRAM_OPTIONS[] = {
    {.id = "archive",
     .long_name = "archive",
     .value_name = "DIR",
     .kind = ValueKind::kPath,
     .help = "the archive",
     .global = true},
    {.id = "version", .long_name = "version", .kind = ValueKind::kVersion, .help = "the version"},
};
// Both options share the group "key" and are marked required. The cases show the group needs
// exactly one of them: giving both is conflicting-options, and giving neither is missing-option
// naming the first, --key. Help shows the group as "(--key KEY | --key-file FILE)".
constexpr Option CHECK_OPTIONS[] = {
    {.id = "key",
     .long_name = "key",
     .value_name = "KEY",
     .kind = ValueKind::kText,
     .help = "the key",
     .group = "key",
     .required = true},
    {.id = "key_file",
     .long_name = "key-file",
     .value_name = "FILE",
     .kind = ValueKind::kPath,
     .help = "the key's file",
     .group = "key",
     .required = true},
    {.id = "json", .long_name = "json", .kind = ValueKind::kFlag, .help = "JSON"},
};
// With no count given, the cases show exactly one PROOF: none is missing-argument, and a second
// word is unexpected-argument naming that word.
constexpr Argument CHECK_ARGUMENTS[] = {{.id = "proof", .name = "PROOF", .help = "the proof"}};
// One-letter names can be bundled, so "-qj" sets both flags and "-qx" fails on the x.
constexpr Option ADD_OPTIONS[] = {
    {.id = "quiet", .short_name = 'q', .long_name = "quiet", .kind = ValueKind::kFlag},
    {.id = "json", .short_name = 'j', .long_name = "json", .kind = ValueKind::kFlag},
};
// Zero or more FILEs, so "add" alone runs with no values.
constexpr Argument ADD_ARGUMENTS[] = {{.id = "file", .name = "FILE", .min = 0, .max = ANY_NUMBER}};
// A kUnsigned argument keeps its text and its number: "+12" gives 12, "1x" is invalid-number, "-1"
// is read as an option, and a 20-digit value is out of range.
constexpr Argument CONSISTENCY_ARGUMENTS[] = {
    {.id = "old", .name = "OLD_SIZE", .kind = ValueKind::kUnsigned}};
// output is required and takes "-o d" or the attached "-od". chunk falls back to "100", which is
// recorded as if it had been typed.
constexpr Option SEND_OPTIONS[] = {
    {.id = "output",
     .short_name = 'o',
     .long_name = "output",
     .value_name = "DIR",
     .kind = ValueKind::kPath,
     .required = true},
    {.id = "chunk",
     .long_name = "chunk-size",
     .value_name = "N",
     .kind = ValueKind::kUnsigned,
     .default_value = "100"},
};
constexpr Argument SEND_ARGUMENTS[] = {{.id = "file", .name = "FILE"}};
// The cases show at least one PICTURE is still needed: "qr receive" alone is missing-argument.
constexpr Argument RECEIVE_ARGUMENTS[] = {{.id = "picture", .name = "PICTURE", .max = ANY_NUMBER}};
constexpr Command<Id> QR_COMMANDS[] = {
    {.name = "send",
     .about = "send",
     .options = SEND_OPTIONS,
     .arguments = SEND_ARGUMENTS,
     .action = 4},
    {.name = "receive", .about = "receive", .arguments = RECEIVE_ARGUMENTS, .action = 5},
};
// qr has subcommands and no action, so "qr" alone is missing-command. help prints the help of the
// command path that follows it, and an unknown name on that path is unknown-command.
constexpr Command<Id> COMMANDS[] = {
    {.name = "check",
     .about = "Check a proof",
     .options = CHECK_OPTIONS,
     .arguments = CHECK_ARGUMENTS,
     .action = 1,
     .description = "More words."},
    {.name = "add",
     .about = "Add files",
     .options = ADD_OPTIONS,
     .arguments = ADD_ARGUMENTS,
     .action = 2},
    {.name = "consistency",
     .about = "Prove growth",
     .arguments = CONSISTENCY_ARGUMENTS,
     .action = 3},
    {.name = "qr", .about = "Pictures", .commands = QR_COMMANDS},
    {.name = "help", .about = "Print help", .prints_help = true},
};
// command_required makes an empty command line missing-command. The help option is accepted at
// every level and is listed last in each help text.
constexpr Program<Id> PROGRAM{
    .name = "prog",
    .about = "A test program",
    .version = "1.2.3",
    .options = PROGRAM_OPTIONS,
    .commands = COMMANDS,
    .help_option = {.id = "help",
                    .short_name = 'h',
                    .long_name = "help",
                    .kind = ValueKind::kHelp,
                    .help = "help"},
    .command_required = true,
};

// Faults by name, with what they concern, instead of a program's texts.
std::string recorded_help(const Level& level) { return "help " + level.path; }
// Builds "error <fault> at <path>", then adds the typed word in brackets, the option and the
// conflicting option, the argument name, and the suggestions marked with "~". For example, "check
// --kee K" gives "error unknown-option at prog check [--kee] ~--key".
std::string recorded_error(const ParseError& e) {
  // The fault's integer value indexes this list, so the order of the names must follow the order
  // of the fault enumeration.
  static constexpr const char* NAMES[] = {
      "unknown-command", "missing-command",  "unexpected-argument", "unknown-option",
      "missing-value",   "unexpected-value", "repeated-option",     "invalid-number",
      "invalid-utf8",    "missing-argument", "conflicting-options", "missing-option"};
  std::string text =
      std::string("error ") + NAMES[static_cast<int>(e.fault)] + " at " + e.level.path;
  // typed is empty for faults tied to no word on the command line, such as missing-command.
  if (!e.typed.empty()) text += " [" + e.typed + "]";
  if (e.option != nullptr) text += " --" + std::string(e.option->long_name);
  if (e.other != nullptr) text += " --" + std::string(e.other->long_name);
  if (e.argument != nullptr) text += " " + std::string(e.argument->name);
  for (const std::string_view name : e.similar) text += " ~" + std::string(name);
  if (e.similar_option != nullptr) text += " ~--" + std::string(e.similar_option->long_name);
  return text;
}
constexpr Style RECORDED{&recorded_help, &recorded_error};

// Parses with the given style as a run of the program with these arguments.
Outcome<Id> parse_with(const Style& style, const std::vector<std::string>& args) {
  // Each call overwrites this vector, so an outcome must be read before the next call.
  static std::vector<std::string> kept;  // the values refer to the arguments
  kept = args;
  // The cases list only the words after the program name, so the name is put first, as in argv.
  kept.insert(kept.begin(), "prog");
  const std::vector<std::string_view> views(kept.begin(), kept.end());
  return parse(PROGRAM, style, views);
}

// "<action> id=value ..." for a command line that runs, else the stop's text.
std::string outcome_of(const std::vector<std::string>& args) {
  const Outcome<Id> outcome = parse_with(RECORDED, args);
  if (!outcome.parsed) return outcome.stop.text;
  // The action number tells which command was chosen.
  std::string text = "run " + std::to_string(outcome.parsed->command->action);
  // Entries come in the order given on the command line, followed by defaults. For example, "qr
  // send f -o d" gives "file=f output=d chunk=100#100".
  for (const Values::Entry& entry : outcome.parsed->values.entries()) {
    text += " " + std::string(entry.id) + "=" + std::string(entry.text);
    // Only numeric values carry a number, shown after "#". A number of 0 would print nothing here.
    if (entry.number != 0) text += "#" + std::to_string(entry.number);
  }
  return text;
}

// Notable cases: "--" makes later words arguments, even "--json". An option value may look like a
// command ("--archive check"), but not like an option ("--key --json" is missing-value). "-h"
// stops before the later "--bogus" is checked. A command name after "--" is not taken as a
// command, yet it is still suggested.
TEST(CmdlineParse, ArgumentsGlobalOptionsGroupsAndTheirFaults) {
  const struct {
    std::vector<std::string> args;
    std::string outcome;
  } cases[] = {
      {{"check", "--key", "K", "p"}, "run 1 key=K proof=p"},
      {{"--archive", "A", "check", "--key-file", "F", "-"}, "run 1 archive=A key_file=F proof=-"},
      {{"check", "p", "--archive=A", "--json", "--key", "K"},
       "run 1 proof=p archive=A json= key=K"},
      {{"--archive", "check", "check", "--key=K", "p"}, "run 1 archive=check key=K proof=p"},
      {{"check", "--key", "K", "--", "--json"}, "run 1 key=K proof=--json"},
      {{"check", "--key", "K", "--key-file", "F", "p"},
       "error conflicting-options at prog check --key --key-file"},
      {{"check", "p"}, "error missing-option at prog check --key"},
      {{"check", "--key", "K"}, "error missing-argument at prog check PROOF"},
      {{"check", "--key", "K", "a", "b"}, "error unexpected-argument at prog check [b]"},
      {{"check", "--key", "K", "--key", "L", "p"}, "error repeated-option at prog check --key"},
      {{"check", "--key"}, "error missing-value at prog check --key"},
      {{"check", "--key", "--json", "p"}, "error missing-value at prog check --key"},
      {{"check", "--json=yes"}, "error unexpected-value at prog check [yes] --json"},
      {{"check", "--kee", "K"}, "error unknown-option at prog check [--kee] ~--key"},
      {{"check", "--version"}, "error unknown-option at prog check [--version]"},
      {{"check", "--key", "\xff", "p"}, "error invalid-utf8 at prog check"},
      // File names are bytes.
      {{"check", "--key-file", "\xff", "\xfe"}, "run 1 key_file=\xff proof=\xfe"},
      {{"add"}, "run 2"},
      {{"add", "a", "-", "b"}, "run 2 file=a file=- file=b"},
      {{"add", "-qj", "--", "-x"}, "run 2 quiet= json= file=-x"},
      {{"add", "-qx"}, "error unknown-option at prog add [-x]"},
      {{"consistency", "+12"}, "run 3 old=+12#12"},
      {{"consistency", "1x"}, "error invalid-number at prog consistency [1x] OLD_SIZE"},
      {{"consistency"}, "error missing-argument at prog consistency OLD_SIZE"},
      {{"qr", "send", "f", "-o", "d"}, "run 4 file=f output=d chunk=100#100"},
      {{"qr", "send", "--chunk-size=7", "-od", "f"}, "run 4 chunk=7#7 output=d file=f"},
      {{"qr", "send", "f"}, "error missing-option at prog qr send --output"},
      {{"qr", "receive", "a", "b"}, "run 5 picture=a picture=b"},
      {{"qr", "receive"}, "error missing-argument at prog qr receive PICTURE"},
      {{"qr"}, "error missing-command at prog qr"},
      {{"qr", "sned"}, "error unknown-command at prog qr [sned] ~send"},
      {{}, "error missing-command at prog"},
      {{"chek"}, "error unknown-command at prog [chek] ~check"},
      {{"--", "check"}, "error unknown-command at prog [check] ~check"},
      {{"--kee", "check"}, "error unknown-option at prog [--kee]"},
      {{"-h"}, "help prog"},
      {{"check", "-h", "--bogus"}, "help prog check"},
      {{"qr", "--help"}, "help prog qr"},
      {{"qr", "send", "-h"}, "help prog qr send"},
      {{"help"}, "help prog"},
      {{"help", "qr", "send"}, "help prog qr send"},
      {{"help", "qr", "bogus"}, "error unknown-command at prog qr [bogus]"},
      {{"--version", "check"}, "prog 1.2.3\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Wrapping each argument in brackets lets the trace show empty and dash-only arguments.
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(outcome_of(c.args), c.outcome);
  }
}

// Help and version stops go to standard output with status 0. Faults go to standard error with
// status 2.
TEST(CmdlineParse, StopsGoToTheirStreamsWithTheirStatus) {
  const struct {
    std::vector<std::string> args;
    bool to_stderr;
    int status;
  } cases[] = {
      {{"-h"}, false, 0}, {{"--version"}, false, 0}, {{"bogus"}, true, 2}, {{"qr"}, true, 2}};
  for (const auto& c : cases) {
    const Outcome<Id> outcome = parse_with(RECORDED, c.args);
    ASSERT_FALSE(outcome.parsed);
    EXPECT_EQ(outcome.stop.to_stderr, c.to_stderr);
    EXPECT_EQ(outcome.stop.exit_status, c.status);
  }
}

// Every error is "prog: " plus a message, then a hint naming the help of the level where parsing
// stopped. "--output d qr send" fails at the top level, because --output belongs to "qr send"
// only.
TEST(CmdlinePrefixedStyle, ErrorsNameTheProgramAndWhereToReadMore) {
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"chek"},
       "prog: unknown command 'chek' (did you mean 'check'?)\nTry 'prog --help' for more "
       "information.\n"},
      {{"qr", "x"},
       "prog: unknown command 'x' for 'qr'\nTry 'prog qr --help' for more information.\n"},
      {{},
       "prog: a command is required (check, add, consistency, qr, help)\nTry 'prog --help' for "
       "more information.\n"},
      {{"check", "--kee", "K"},
       "prog: unknown option '--kee' (did you mean '--key'?)\nTry 'prog check --help' for more "
       "information.\n"},
      {{"--output", "d", "qr", "send"},
       "prog: unknown option '--output'\nTry 'prog --help' for more information.\n"},
      {{"check", "p", "--key"},
       "prog: option '--key' needs a value (KEY)\nTry 'prog check --help' for more information.\n"},
      {{"check", "p", "--key=a", "--key-file=b"},
       "prog: options '--key' and '--key-file' cannot be used together\nTry 'prog check --help' "
       "for more information.\n"},
      {{"check", "p"},
       "prog: one of '--key' and '--key-file' is required\nTry 'prog check --help' for more "
       "information.\n"},
      {{"qr", "send", "f"},
       "prog: option '--output' is required\nTry 'prog qr send --help' for more information.\n"},
      {{"consistency", "-1"},
       "prog: unknown option '-1'\nTry 'prog consistency --help' for more information.\n"},
      {{"consistency", "99999999999999999999"},
       "prog: invalid value '99999999999999999999' for OLD_SIZE: expected a whole number from 0 to "
       "18446744073709551615\nTry 'prog consistency --help' for more information.\n"},
      {{"help", "nosuch"},
       "prog: unknown command 'nosuch'\nTry 'prog --help' for more information.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_with(PREFIXED_STYLE, c.args).stop.text, c.text);
  }
}

// check's usage shows the option group in parentheses before PROOF. Its options come in table
// order, then the global archive, then help, and the description ends the text.
TEST(CmdlinePrefixedStyle, HelpShowsUsageArgumentsAndEveryOption) {
  EXPECT_EQ(parse_with(PREFIXED_STYLE, {"check", "-h"}).stop.text,
            "Usage: prog check [OPTIONS] (--key KEY | --key-file FILE) PROOF\n"
            "\n"
            "Check a proof\n"
            "\n"
            "Arguments:\n"
            "  PROOF  the proof\n"
            "\n"
            "Options:\n"
            "      --key KEY        the key\n"
            "      --key-file FILE  the key's file\n"
            "      --json           JSON\n"
            "      --archive DIR    the archive\n"
            "  -h, --help           help\n"
            "\n"
            "More words.\n");
  // A level with subcommands shows COMMAND in its usage and lists its commands. Its options are
  // only the global one and help.
  EXPECT_EQ(parse_with(PREFIXED_STYLE, {"help", "qr"}).stop.text,
            "Usage: prog qr [OPTIONS] COMMAND\n"
            "\n"
            "Pictures\n"
            "\n"
            "Commands:\n"
            "  send     send\n"
            "  receive  receive\n"
            "\n"
            "Options:\n"
            "      --archive DIR  the archive\n"
            "  -h, --help         help\n");
}

}  // namespace
}  // namespace talvenmar::cmdline
