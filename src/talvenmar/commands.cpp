/*
 * Declares talvenmar's command-line grammar as constexpr tables and runs nothing itself. Each
 * command gets Option and Argument arrays; a Command entry binds its name to those arrays, its run
 * function, the archive use it needs and, for some, a usage check on the parsed values. One
 * Program ties the top-level options, the help option and the command list together. The qr
 * command carries a nested command table instead of an action, and program_table hands the
 * finished Program to its caller.
 */
#include "talvenmar/commands.hpp"

#include "talvenmar/archive_commands.hpp"
#include "talvenmar/evidence_commands.hpp"
#include "talvenmar/log_commands.hpp"
#include "talvenmar/publish_commands.hpp"
#include "talvenmar/qr_commands.hpp"
#include "talvenmar/serve_command.hpp"
#include "talvenmar/verify_command.hpp"

namespace talvenmar::people {
namespace {

using cmdline::Argument;
using cmdline::Option;
using cmdline::ValueKind;

// --archive is the only option here marked global; its help names TALVENMAR_ARCHIVE_DIR as the
// fallback when it is absent.
constexpr Option PROGRAM_OPTIONS[] = {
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

// add takes only --json; its inputs are all positional.
constexpr Option ADD_OPTIONS[] = {JSON_OPTION};
// min 0 with ANY_NUMBER lets add run with no FILE at all; add_usage_error then refuses that case
// when standard input is a terminal.
constexpr Argument ADD_ARGUMENTS[] = {
    {.id = "file",
     .name = "FILE",
     .min = 0,
     .max = cmdline::ANY_NUMBER,
     .help = "a file to archive; - (or none, when it is not a terminal): standard input"},
};

// --sha256 is plain text to the parser; find_usage_error checks its 64 digits and that FILE is not
// given with it.
constexpr Option FIND_OPTIONS[] = {
    {.id = "sha256",
     .long_name = "sha256",
     .value_name = "HEX",
     .kind = ValueKind::kText,
     .help = "find the document by its SHA-256 (64 hexadecimal digits) instead of FILE"},
    JSON_OPTION,
};
// FILE is optional to the parser so that --sha256 alone can stand in for it.
constexpr Argument FIND_ARGUMENTS[] = {
    {.id = "file", .name = "FILE", .min = 0, .help = "the document, or - for standard input"},
};

// --key and --key-file are two sources for the one verifier key and share the group "key";
// --document adds a check that the record was made of a given file's bytes.
constexpr Option CHECK_OPTIONS[] = {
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
constexpr Argument CHECK_ARGUMENTS[] = {
    {.id = "proof", .name = "PROOF", .help = "the proof (.tlog-proof), or - for standard input"},
};

// key only prints, so its sole option is --json.
constexpr Option KEY_OPTIONS[] = {JSON_OPTION};

constexpr Option PROVE_OPTIONS[] = {
    {.id = "file",
     .long_name = "file",
     .value_name = "FILE",
     .kind = ValueKind::kPath,
     .help = "prove the latest record of FILE's exact bytes (- : standard input)"},
    {.id = "output",
     .short_name = 'o',
     .long_name = "output",
     .value_name = "OUT",
     .kind = ValueKind::kPath,
     .help = "write the proof to OUT (whole or not at all) instead of standard output"},
};
// RECORD_ID has min 0 so the record can be picked through --file instead; kUnsigned makes the
// parser take a number, the one add prints first on each line. prove_usage_error is bound to prove
// in COMMANDS.
constexpr Argument PROVE_ARGUMENTS[] = {
    {.id = "record_id",
     .name = "RECORD_ID",
     .min = 0,
     .kind = ValueKind::kUnsigned,
     .help = "the record's number in the log (the first number `add` prints)"},
};

// checkpoint, status and consistency each get their own array even though each holds only
// JSON_OPTION.
constexpr Option CHECKPOINT_OPTIONS[] = {JSON_OPTION};

constexpr Option STATUS_OPTIONS[] = {JSON_OPTION};

constexpr Option CONSISTENCY_OPTIONS[] = {JSON_OPTION};
// OLD_SIZE is a tree size parsed as unsigned; per the consistency description, a value beyond the
// log gives status 1 rather than a parse error.
constexpr Argument CONSISTENCY_ARGUMENTS[] = {
    {.id = "old_size",
     .name = "OLD_SIZE",
     .kind = ValueKind::kUnsigned,
     .help = "the tree size of the older checkpoint"},
};

constexpr Option PUBLISH_OPTIONS[] = {JSON_OPTION};
constexpr Argument PUBLISH_ARGUMENTS[] = {
    {.id = "directory",
     .name = "DIR",
     .help = "where the copy goes (created when missing; its parent must exist)"},
};

// rekey takes no argument: the new key comes from TALVENMAR_LOG_SIGNING_SEED and the origin, per
// its description.
constexpr Option REKEY_OPTIONS[] = {JSON_OPTION};

// --output is required because send writes many frame pictures plus index.html; leaving
// --chunk-size out means the most bytes that fit a version-26 symbol.
constexpr Option QR_SEND_OPTIONS[] = {
    {.id = "output",
     .short_name = 'o',
     .long_name = "output",
     .value_name = "DIR",
     .kind = ValueKind::kPath,
     .help = "write the pictures and index.html into DIR (new or empty)",
     .required = true},
    {.id = "chunk_size",
     .long_name = "chunk-size",
     .value_name = "N",
     .kind = ValueKind::kUnsigned,
     .help = "bytes per frame (default: the most that fits symbols of version 26)"},
    JSON_OPTION,
};
constexpr Argument QR_SEND_ARGUMENTS[] = {
    {.id = "file", .name = "FILE", .help = "the file to send, or - for standard input"},
};

// receive spells out its own json flag instead of JSON_OPTION, since its help limits the JSON
// report to runs with --output, when standard output is not carrying the file's bytes.
constexpr Option QR_RECEIVE_OPTIONS[] = {
    {.id = "output",
     .short_name = 'o',
     .long_name = "output",
     .value_name = "OUT",
     .kind = ValueKind::kPath,
     .help = "write the bytes to OUT (whole or not at all) instead of standard output"},
    {.id = "json",
     .long_name = "json",
     .kind = ValueKind::kFlag,
     .help = "with --output: print the report as one JSON object"},
};
// PICTURE can repeat without bound, since one file may span many frames photographed across
// several pictures.
constexpr Argument QR_RECEIVE_ARGUMENTS[] = {
    {.id = "picture",
     .name = "PICTURE",
     .max = cmdline::ANY_NUMBER,
     .help = "a picture or photograph of frames: PNG, JPEG or binary PGM"},
};

// Subcommands of qr, reached as 'talvenmar qr send' and 'talvenmar qr receive'; both are bound
// with ArchiveUse::kNone, so neither asks for an archive.
constexpr Command QR_COMMANDS[] = {
    {.name = "send",
     .about = "Draw a file as QR pictures and a page that shows them one after the other",
     .options = QR_SEND_OPTIONS,
     .arguments = QR_SEND_ARGUMENTS,
     .action = {run_qr_send, ArchiveUse::kNone},
     .description =
         "DIR gets frame-000001.png, frame-000002.png, ... (one QR symbol per frame) and\n"
         "index.html, which shows them in turn; DIR must be missing (its parent must exist)\n"
         "or empty, and nothing is left in it when a refusal or a failure stops the command.\n"
         "TALVENMAR_QR_ECC and TALVENMAR_QR_MODULE_PIXELS set the symbols' level and size."},
    {.name = "receive",
     .about = "Read a file's bytes back from photographs of its QR pictures",
     .options = QR_RECEIVE_OPTIONS,
     .arguments = QR_RECEIVE_ARGUMENTS,
     .action = {run_qr_receive, ArchiveUse::kNone},
     .description =
         "A picture may show several symbols; repeats and any order are fine. Exit status 1\n"
         "when frames are missing (named as the page numbers them) or none is found, and\n"
         "nothing is written; 2 when a picture cannot be read."},
};

// --repair-tiles is what lets verify write; its description limits that to when the records make
// the signed root.
constexpr Option VERIFY_OPTIONS[] = {
    JSON_OPTION,
    {.id = "repair_tiles",
     .long_name = "repair-tiles",
     .kind = ValueKind::kFlag,
     .help = "first write again the published tiles that the records show are damaged"},
};

// --listen and --allow-origin are repeatable, and most options name an environment variable used
// in their absence. --open drops tokens, which its help confines to loopback. serve_usage_error is
// bound to serve in COMMANDS.
constexpr Option SERVE_OPTIONS[] = {
    {.id = "listen",
     .long_name = "listen",
     .value_name = "ADDR:PORT",
     .kind = ValueKind::kText,
     .help = "listen here; repeatable (else TALVENMAR_LISTEN, comma-separated; default "
             "127.0.0.1:8742)",
     .repeatable = true},
    {.id = "tokens",
     .long_name = "tokens",
     .value_name = "FILE",
     .kind = ValueKind::kPath,
     .help = "the tokens that may read or write (else TALVENMAR_TOKENS_FILE)"},
    {.id = "open",
     .long_name = "open",
     .kind = ValueKind::kFlag,
     .help = "serve without tokens: anyone who reaches the port reads and writes (loopback only)"},
    {.id = "tls_cert",
     .long_name = "tls-cert",
     .value_name = "FILE",
     .kind = ValueKind::kPath,
     .help = "the TLS certificate chain, PEM (else TALVENMAR_TLS_CERT)"},
    {.id = "tls_key",
     .long_name = "tls-key",
     .value_name = "FILE",
     .kind = ValueKind::kPath,
     .help = "the TLS private key, PEM (else TALVENMAR_TLS_KEY)"},
    {.id = "allow_origin",
     .long_name = "allow-origin",
     .value_name = "ORIGIN",
     .kind = ValueKind::kText,
     .help = "a browser origin allowed besides the listen address's own; repeatable (else "
             "TALVENMAR_ALLOW_ORIGINS)",
     .repeatable = true},
    {.id = "public_metrics",
     .long_name = "public-metrics",
     .kind = ValueKind::kFlag,
     .help = "serve /metrics without a token"},
};

// Each action binds the run function, the archive access it needs (kNone, kReads or kWrites) and,
// for add, find, prove and serve, a usage check on the parsed values. checkpoint is kWrites
// although it only prints, because its description says it signs a new checkpoint when the old one
// is behind the records. qr has no action and routes to QR_COMMANDS through .commands; help has no
// action either and sets prints_help.
constexpr Command COMMANDS[] = {
    {.name = "add",
     .about = "Archive files: one record of each file's exact bytes",
     .options = ADD_OPTIONS,
     .arguments = ADD_ARGUMENTS,
     .action = {run_add, ArchiveUse::kWrites, add_usage_error},
     .description =
         "Prints one line per file: the record's number, the file's SHA-256 and its name, as\n"
         "sha256sum prints them after the number. Every file is read first; the records are\n"
         "then appended together, with one flush. A file that cannot be read stops the command\n"
         "before anything is recorded. Exit status 0 when every file is archived, 2 on an\n"
         "error."},
    {.name = "find",
     .about = "List the records of a document",
     .options = FIND_OPTIONS,
     .arguments = FIND_ARGUMENTS,
     .action = {run_find, ArchiveUse::kReads, find_usage_error},
     .description =
         "Prints one line per record: its number, its time and its action code. Exit status 0\n"
         "when there is one, 1 when there is none, 2 on an error."},
    {.name = "check",
     .about = "Check a record's standalone proof under a pinned verifier key",
     .options = CHECK_OPTIONS,
     .arguments = CHECK_ARGUMENTS,
     .action = {run_check, ArchiveUse::kNone},
     .description =
         "Needs no archive. Exit status 0 when the proof holds, 1 when it does not (with the\n"
         "reason), 2 on an error."},
    {.name = "key",
     .about = "Print the verifier key that auditors pin",
     .options = KEY_OPTIONS,
     .action = {run_key, ArchiveUse::kNone},
     .description = "From TALVENMAR_LOG_SIGNING_SEED and TALVENMAR_LOG_ORIGIN."},
    {.name = "prove",
     .about = "Write a standalone proof that a record is in the signed log",
     .options = PROVE_OPTIONS,
     .arguments = PROVE_ARGUMENTS,
     .action = {run_prove, ArchiveUse::kWrites, prove_usage_error},
     .description =
         "A c2sp.org/tlog-proof@v1 text whose extra line holds the record's 64 bytes, which\n"
         "'talvenmar check' checks without the archive. Exit status 1 when the record is\n"
         "not in the log or differs from the signed checkpoint (with the reason), 2 on an\n"
         "error."},
    {.name = "checkpoint",
     .about = "Print the latest signed checkpoint",
     .options = CHECKPOINT_OPTIONS,
     .action = {run_checkpoint, ArchiveUse::kWrites},
     .description = "Signed now when it is behind the records in the log."},
    {.name = "consistency",
     .about = "Print the proof that the log extends its tree of OLD_SIZE records",
     .options = CONSISTENCY_OPTIONS,
     .arguments = CONSISTENCY_ARGUMENTS,
     .action = {run_consistency, ArchiveUse::kWrites},
     .description =
         "The witness body: the old size, the consistency hashes and the latest signed\n"
         "checkpoint. Exit status 1 when OLD_SIZE is beyond the log or the proof cannot\n"
         "be made from the signed tree."},
    {.name = "status",
     .about = "Print the archive's state: records, signed tree, key, sizes",
     .options = STATUS_OPTIONS,
     .action = {run_status, ArchiveUse::kReads},
     .description =
         "Reads only. Exit status 1 when the checkpoint does not open under the configured\n"
         "key (checkpoint_problem says why)."},
    {.name = "verify",
     .about = "Audit the whole archive: chain, signed checkpoint, published tiles",
     .options = VERIFY_OPTIONS,
     .action = {run_verify, ArchiveUse::kReads},
     .description =
         "Reads only, unless --repair-tiles. Exit status 0 when the archive is intact, 1 when\n"
         "damage is found (also published tiles that tile clients cannot check), 2 on an\n"
         "error. --repair-tiles writes nothing unless the records make the signed root."},
    {.name = "publish",
     .about = "Copy the checkpoint and its tiles into DIR, for a web server to serve",
     .options = PUBLISH_OPTIONS,
     .arguments = PUBLISH_ARGUMENTS,
     .action = {run_publish, ArchiveUse::kWrites},
     .description =
         "Only 'checkpoint' and the tiles of its tree, never a private file; full tiles\n"
         "already in DIR are kept, 'checkpoint' goes last, in one step. Refused, nothing\n"
         "changed, when DIR holds another log's checkpoint or tiles, or a fork."},
    {.name = "rekey",
     .about = "Move the signed tree from the public default key to the configured one",
     .options = REKEY_OPTIONS,
     .action = {run_rekey, ArchiveUse::kWrites},
     .description =
         "The way out of an archive started without TALVENMAR_LOG_SIGNING_SEED: set the\n"
         "new seed (and origin), then rekey. Records and tiles are audited first. Refused,\n"
         "nothing changed, unless the public default key signed the checkpoint."},
    {.name = "serve",
     .about =
         "Serve the archive over HTTP: documents in, records, proofs and the published tree out",
     .options = SERVE_OPTIONS,
     .action = {run_serve, ArchiveUse::kWrites, serve_usage_error},
     .description =
         "POST /v1/documents records a document and answers its receipt once the record is\n"
         "on stable storage; GET /v1/... reads records, proofs and status; /checkpoint and\n"
         "/tile/... serve the published tree to anyone. Writes need a 'write' token, reads a\n"
         "'read' one. Prints 'listening on URL' on standard error, then one JSON line per\n"
         "request. SIGTERM or SIGINT ends it (status 0); a failed flush ends it once what was\n"
         "accepted is answered (status 1); a refusal to start has status 2."},
    {.name = "qr",
     .about = "Carry a file across an air gap as QR pictures",
     .commands = QR_COMMANDS,
     .description =
         "'talvenmar qr send' draws the pictures on the sending machine; photographs of them\n"
         "go to 'talvenmar qr receive' on the other, which writes the file's exact bytes."},
    {.name = "help", .about = "Print the help of a command", .prints_help = true},
};

// The root: command_required means a bare 'talvenmar' is not a run, help_option supplies -h and
// --help, and the version string comes from TALVENMAR_VERSION.
constexpr Program PROGRAM{
    .name = "talvenmar",
    .about = "Keep documents in a tamper-evident archive, and prove what it holds.",
    .version = TALVENMAR_VERSION,
    .options = PROGRAM_OPTIONS,
    .commands = COMMANDS,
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

// Returns the one namespace-scope table by reference; it lives for the whole program, so callers
// may keep the reference.
const Program& program_table() { return PROGRAM; }

}  // namespace talvenmar::people
