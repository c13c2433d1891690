/*
 * Declares the subcommands and their options as constant tables, which cmdline::parse reads in the
 * sectioned style. Each command word carries an action that turns the parsed Values into the
 * matching Command alternative, looking options up by id. parse_command_line returns one of two
 * results. If the parser stops, it returns the parser's text, stream and exit status. Otherwise it
 * returns a Cli whose command comes from the named word's action, or is left empty when no word
 * was given.
 */
#include "cli/cli.hpp"

#include "archive/settings.hpp"
#include "cmdline/command_table.hpp"
#include "cmdline/parser.hpp"
#include "cmdline/sectioned_style.hpp"
#include "cmdline/text_support.hpp"

namespace talvenmar {
namespace {

using cmdline::Option;
using cmdline::ValueKind;
using cmdline::Values;

// What a command word makes: the command with its values. Texts refer to the
// arguments: a payload can be as long as an argument.
using MakeCommand = Command (*)(const Values&);

// The id, not the long name, is the key the ingest action passes to Values::text.
constexpr Option INGEST_OPTIONS[] = {
    {.id = "payload",
     .short_name = 'p',
     .long_name = "payload",
     .value_name = "PAYLOAD",
     .kind = ValueKind::kText,
     .default_value = "INSTITUTIONAL_ANNUAL_AUDIT_DATA"},
};
// The ids "reserve" and "statement" must match the v.number and v.text lookups in the zk-prove
// action below; reserve is read as an unsigned number.
constexpr Option ZK_PROVE_OPTIONS[] = {
    {.id = "reserve",
     .short_name = 'r',
     .long_name = "reserve",
     .value_name = "RESERVE",
     .kind = ValueKind::kUnsigned,
     .default_value = "100000000"},
    {.id = "statement",
     .short_name = 's',
     .long_name = "statement",
     .value_name = "STATEMENT",
     .kind = ValueKind::kText,
     .default_value = ZK_PROVE_DEFAULT_STATEMENT},
};
// The id is "chunk_size" while the long option is "--chunk-size"; the action looks the value up by
// id, so renaming either must keep that lookup in step.
constexpr Option QR_ENCODE_OPTIONS[] = {
    {.id = "payload",
     .short_name = 'p',
     .long_name = "payload",
     .value_name = "PAYLOAD",
     .kind = ValueKind::kText,
     .default_value = "CLASSIFIED_DEFENSE_AIRGAP_PAYLOAD"},
    {.id = "chunk_size",
     .short_name = 'c',
     .long_name = "chunk-size",
     .value_name = "CHUNK_SIZE",
     .kind = ValueKind::kUnsigned,
     .default_value = "32"},
};

// The tables write numeric defaults as they would be typed, which is how help
// shows them; they must read as the shared constants.
static_assert(cmdline::default_number(ZK_PROVE_OPTIONS[0]) == ZK_PROVE_DEFAULT_RESERVE);
// Options are picked here by position, index 1 being chunk_size; reordering a table must move
// these indices with it.
static_assert(cmdline::default_number(QR_ENCODE_OPTIONS[1]) == QR_ENCODE_DEFAULT_CHUNK_SIZE);

// In help-listing order.
constexpr cmdline::Command<MakeCommand> COMMANDS[] = {
    {.name = "status",
     .about = "Display 25-year archive state, ZK solvency engine, and optical air-gap diode status",
     .action = [](const Values&) -> Command { return StatusCommand{}; }},
    {.name = "ingest",
     .about = "Ingest document into 25-year append-only Merkle chronicle (IBM FileNet Killer)",
     .options = INGEST_OPTIONS,
     .action = [](const Values& v) -> Command { return IngestCommand{v.text("payload")}; }},
    {.name = "verify",
     .about = "Verify 25-year cryptographic integrity of the entire chained archive",
     .action = [](const Values&) -> Command { return VerifyCommand{}; }},
    {.name = "zk-prove",
     .about = "Generate Zero-Knowledge solvency & reserve proof for NBFCs / FinTechs",
     .options = ZK_PROVE_OPTIONS,
     .action = [](const Values& v) -> Command {
       return ZkProveCommand{v.number("reserve"), v.text("statement")};
     }},
    {.name = "qr-encode",
     .about = "Encode payload into animated 2D Micro-QR air-gap optical frames (Keystone Killer)",
     .options = QR_ENCODE_OPTIONS,
     .action = [](const Values& v) -> Command {
       return QrEncodeCommand{v.text("payload"), v.number("chunk_size")};
     }},
    {.name = "dedup-stats",
     .about = "Display homomorphic hash deduplication savings and compression metrics",
     .action = [](const Values&) -> Command { return DedupStatsCommand{}; }},
    {.name = "demo",
     .about = "Run comprehensive human-verifiable demonstration across all 13 archive sub-engines",
     .action = [](const Values&) -> Command { return DemoCommand{}; }},
    {.name = "mcp",
     .about = "Launch Stdio JSON-RPC 2.0 AI MCP Bridge",
     .action = [](const Values&) -> Command { return McpCommand{}; }},
    {.name = "help",
     .about = "Print this message or the help of the given subcommand(s)",
     .prints_help = true},
};

constexpr cmdline::Program<MakeCommand> PROGRAM{
    .name = "talvenmar-archive",
    .about =
        "Talvenmar 25-Year Air-Gapped CDM Archive & ZK Fortress (13-in-1, IBM FileNet & "
        "Commvault Killer)",
    .version = {},
    .options = {},
    .commands = COMMANDS,
    .help_option = {.id = "help",
                    .short_name = 'h',
                    .long_name = "help",
                    .kind = ValueKind::kHelp,
                    .help = "Print help"},
};

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string_view>& args) {
  cmdline::Outcome<MakeCommand> outcome = cmdline::parse(PROGRAM, cmdline::SECTIONED_STYLE, args);
  if (!outcome.parsed) {
    // A stop (help or an argument error) yields no Cli; its text is moved out along with the
    // stream choice and exit status the parser decided.
    return ParseOutcome{std::nullopt, std::move(outcome.stop.text), outcome.stop.to_stderr,
                        outcome.stop.exit_status};
  }
  // A default Cli holds no command, which the caller runs as the demonstration.
  Cli cli;
  if (outcome.parsed->command != nullptr) {
    // The action builds the Command from the parsed values; its texts still refer to the arguments
    // or the table defaults, so args must outlive the result.
    cli.command = outcome.parsed->command->action(outcome.parsed->values);
  }
  // Success carries an empty text, standard output and status 0.
  return ParseOutcome{std::move(cli), "", false, 0};
}

}  // namespace talvenmar
