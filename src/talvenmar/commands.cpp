#include "talvenmar/commands.hpp"

#include "talvenmar/archive_commands.hpp"
#include "talvenmar/evidence_commands.hpp"

namespace talvenmar::people {
namespace {

using cmdline::Argument;
using cmdline::Option;
using cmdline::ValueKind;

constexpr Option kProgramOptions[] = {
    {.id = "archive",
     .long_name = "archive",
     .value_name = "DIR",
     .kind = ValueKind::kPath,
     .help = "the archive directory (else TALVENMAR_ARCHIVE_DIR)",
     .global = true},
    {.id = "version",
     .long_name = "version",
     .kind = ValueKind::kVersion,
     .help = "print the version"},
};

constexpr Option kAddOptions[] = {JSON_OPTION};
constexpr Argument kAddArguments[] = {
    {.id = "file",
     .name = "FILE",
     .min = 0,
     .max = cmdline::kAnyNumber,
     .help = "a file to archive; - (or none, when it is not a terminal): standard input"},
};

constexpr Option kFindOptions[] = {
    {.id = "sha256",
     .long_name = "sha256",
     .value_name = "HEX",
     .kind = ValueKind::kText,
     .help = "find the document by its SHA-256 (64 hexadecimal digits) instead of FILE"},
    JSON_OPTION,
};
constexpr Argument kFindArguments[] = {
    {.id = "file", .name = "FILE", .min = 0, .help = "the document, or - for standard input"},
};

constexpr Option kCheckOptions[] = {
    {.id = "key",
     .long_name = "key",
     .value_name = "VERIFIER_KEY",
     .kind = ValueKind::kText,
     .help = "the log's verifier key, as pinned",
     .group = "key",
     .required = true},
    {.id = "key_file",
     .long_name = "key-file",
     .value_name = "FILE",
     .kind = ValueKind::kPath,
     .help = "read the verifier key from FILE (one line)",
     .group = "key",
     .required = true},
    {.id = "document",
     .long_name = "document",
     .value_name = "FILE",
     .kind = ValueKind::kPath,
     .help = "also check that the record was made of FILE's bytes (- : standard input)"},
    JSON_OPTION,
};
constexpr Argument kCheckArguments[] = {
    {.id = "proof", .name = "PROOF", .help = "the proof (.tlog-proof), or - for standard input"},
};

constexpr Option kKeyOptions[] = {JSON_OPTION};

constexpr Command kCommands[] = {
    {.name = "add",
     .about = "Archive files: one record of each file's exact bytes",
     .options = kAddOptions,
     .arguments = kAddArguments,
     .action = {run_add, ArchiveUse::kWrites, add_usage_error},
     .description =
         "Prints one line per file: the record's number, the file's SHA-256 and its name, as\n"
         "sha256sum prints them after the number. Every file is read first; the records are\n"
         "then appended together, with one flush. A file that cannot be read stops the command\n"
         "before anything is recorded. Exit status 0 when every file is archived, 2 on an\n"
         "error."},
    {.name = "find",
     .about = "List the records of a document",
     .options = kFindOptions,
     .arguments = kFindArguments,
     .action = {run_find, ArchiveUse::kReads, find_usage_error},
     .description =
         "Prints one line per record: its number, its time and its action code. Exit status 0\n"
         "when there is one, 1 when there is none, 2 on an error."},
    {.name = "check",
     .about = "Check a record's standalone proof under a pinned verifier key",
     .options = kCheckOptions,
     .arguments = kCheckArguments,
     .action = {run_check, ArchiveUse::kNone},
     .description =
         "Needs no archive. Exit status 0 when the proof holds, 1 when it does not (with the\n"
         "reason), 2 on an error."},
    {.name = "key",
     .about = "Print the verifier key that auditors pin",
     .options = kKeyOptions,
     .action = {run_key, ArchiveUse::kNone},
     .description = "From TALVENMAR_LOG_SIGNING_SEED and TALVENMAR_LOG_ORIGIN."},
    {.name = "help", .about = "Print the help of a command", .prints_help = true},
};

constexpr Program kProgram{
    .name = "talvenmar",
    .about = "Keep documents in a tamper-evident archive, and prove what it holds.",
    .version = TALVENMAR_VERSION,
    .options = kProgramOptions,
    .commands = kCommands,
    .help_option = {.id = "help",
                    .short_name = 'h',
                    .long_name = "help",
                    .kind = ValueKind::kHelp,
                    .help = "print this help"},
    .command_required = true,
    .description =
        "'talvenmar help COMMAND' prints the help of a command; talvenmar(1) is the "
        "manual.",
};

}  // namespace

const Program& program_table() { return kProgram; }

}  // namespace talvenmar::people
