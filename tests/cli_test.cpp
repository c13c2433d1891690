/*
 * Tests the command-line parser by passing argument lists to parse_command_line and checking what
 * comes back: either a decoded command, or a help or error text with its output stream and exit
 * status. The helper parse puts a program name in front of each list. describe turns a parsed
 * command into one line that can be compared, and expect_texts checks batches of outcomes that
 * carry only text. A successful parse must print nothing and exit with status 0, help goes to
 * standard output with status 0, and every error goes to standard error with status 2. The last
 * test checks how the program name in usage lines is taken from argv0.
 */
#include "cli/cli.hpp"

#include <span>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvenmar {
namespace {

// Builds an argv-style list with argv0 first, as main would receive it. The default argv0 is the
// name that the help constants below expect in their usage lines.
ParseOutcome parse(const std::vector<std::string>& args,
                   const std::string& argv0 = "talvenmar-archive") {
  std::vector<std::string_view> views{argv0};
  // Each std::string in args converts to a std::string_view on insertion, so every element borrows
  // from the caller's strings; only the vector of views is local.
  views.insert(views.end(), args.begin(), args.end());
  return parse_command_line(views);
}

// One line per parsed command line, fields in declaration order.
std::string describe(const Cli& cli) {
  // A parse that succeeds with no subcommand word leaves command empty, and the test expects
  // "none" for that case. This differs from help, which yields no Cli at all.
  if (!cli.command) return "none";
  // std::visit needs an overload for every alternative of the command variant, so adding a command
  // type will not compile until a matching operator() is added here.
  struct Describe {
    std::string operator()(const StatusCommand&) const { return "status"; }
    std::string operator()(const IngestCommand& c) const {
      return "ingest [" + std::string(c.payload) + "]";
    }
    std::string operator()(const VerifyCommand&) const { return "verify"; }
    std::string operator()(const ZkProveCommand& c) const {
      // to_string prints the reserve in decimal, so a parsed "007" shows as 7 and the largest
      // accepted value appears digit for digit.
      return "zk-prove " + std::to_string(c.reserve) + " [" + std::string(c.statement) + "]";
    }
    std::string operator()(const QrEncodeCommand& c) const {
      return "qr-encode [" + std::string(c.payload) + "] " + std::to_string(c.chunk_size);
    }
    std::string operator()(const DedupStatsCommand&) const { return "dedup-stats"; }
    std::string operator()(const DemoCommand&) const { return "demo"; }
    std::string operator()(const McpCommand&) const { return "mcp"; }
  };
  return std::visit(Describe{}, *cli.command);
}

// One command line, and the exact text its parse must return instead of a command.
struct TextCase {
  std::vector<std::string> args;
  std::string text;
};

// Brackets keep empty and space-holding arguments visible in failure traces: {"--payload", ""}
// becomes "[--payload][]", and "a  b" stays distinct from two separate words.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// Each command line gives no command to run, only its exact text, on the
// stream and with the status given.
void expect_texts(std::span<const TextCase> cases, bool to_stderr, int exit_status) {
  for (const TextCase& c : cases) {
    // All cases share one loop, so the trace tags each failure with the argument list that caused
    // it.
    SCOPED_TRACE(joined(c.args));
    const ParseOutcome outcome = parse(c.args);
    // Help and error outcomes must carry no Cli at all, not merely an empty command.
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.to_stderr, to_stderr);
    EXPECT_EQ(outcome.exit_status, exit_status);
  }
}

TEST(CliParse, ValuesDefaultsAndValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string parsed;
  };
  // Bare subcommands take the defaults shown in their help. The integer options accept leading
  // zeros and a single leading plus ("+5" gives 5, "007" gives 7). A chunk size of 0 passes, and
  // options may come in any order. "-ph" is the payload "h", not help, because a letter that takes
  // a value swallows the rest of its argument. One "=" after a short letter is dropped, so "-p="
  // gives an empty payload, and bytes outside ASCII pass through unchanged.
  const Case cases[] = {
      {{}, "none"},
      {{"status"}, "status"},
      {{"verify"}, "verify"},
      {{"dedup-stats"}, "dedup-stats"},
      {{"demo"}, "demo"},
      {{"mcp"}, "mcp"},
      {{"ingest"}, "ingest [INSTITUTIONAL_ANNUAL_AUDIT_DATA]"},
      {{"zk-prove"}, "zk-prove 100000000 [Reserve Solvency Verification >= 10 Crore]"},
      {{"qr-encode"}, "qr-encode [CLASSIFIED_DEFENSE_AIRGAP_PAYLOAD] 32"},
      // Value forms: separate, joined by "=", attached to the letter.
      {{"ingest", "--payload", "doc"}, "ingest [doc]"},
      {{"ingest", "--payload=-x"}, "ingest [-x]"},
      {{"ingest", "--payload=a=b"}, "ingest [a=b]"},
      {{"ingest", "-p", "doc"}, "ingest [doc]"},
      {{"ingest", "-p-x"}, "ingest [-x]"},
      {{"ingest", "-pvalue"}, "ingest [value]"},
      {{"ingest", "-p=v"}, "ingest [v]"},
      {{"ingest", "-ph"}, "ingest [h]"},
      {{"ingest", "--payload=--help"}, "ingest [--help]"},
      {{"ingest", "-p", "-"}, "ingest [-]"},
      {{"ingest", "--payload", ""}, "ingest []"},
      {{"ingest", "--payload="}, "ingest []"},
      {{"ingest", "-p="}, "ingest []"},
      {{"ingest", "-p", "\xc3\xa9t\xc3\xa9"}, "ingest [\xc3\xa9t\xc3\xa9]"},
      {{"zk-prove", "-r", "+5"}, "zk-prove 5 [Reserve Solvency Verification >= 10 Crore]"},
      {{"zk-prove", "--reserve", "18446744073709551615", "-s", "a  b"},
       "zk-prove 18446744073709551615 [a  b]"},
      {{"zk-prove", "-s", "x", "--reserve=007"}, "zk-prove 7 [x]"},
      {{"qr-encode", "--chunk-size", "0"}, "qr-encode [CLASSIFIED_DEFENSE_AIRGAP_PAYLOAD] 0"},
      {{"qr-encode", "-c7", "--payload", "abc"}, "qr-encode [abc] 7"},
  };
  // ASSERT ends the whole test on a failed parse, before describe would dereference an empty
  // optional.
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(outcome.cli.has_value()) << outcome.text;
    EXPECT_EQ(describe(*outcome.cli), c.parsed);
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(outcome.exit_status, 0);
  }
}

// The usage line shows the program name, and command descriptions are padded to line up, so a new
// or longer command name changes this exact text.
const std::string PROGRAM_HELP =
    "Talvenmar 25-Year Air-Gapped CDM Archive & ZK Fortress (13-in-1, IBM FileNet & Commvault "
    "Killer)\n"
    "\n"
    "Usage: talvenmar-archive [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  status       Display 25-year archive state, ZK solvency engine, and optical air-gap diode "
    "status\n"
    "  ingest       Ingest document into 25-year append-only Merkle chronicle (IBM FileNet "
    "Killer)\n"
    "  verify       Verify 25-year cryptographic integrity of the entire chained archive\n"
    "  zk-prove     Generate Zero-Knowledge solvency & reserve proof for NBFCs / FinTechs\n"
    "  qr-encode    Encode payload into animated 2D Micro-QR air-gap optical frames (Keystone "
    "Killer)\n"
    "  dedup-stats  Display homomorphic hash deduplication savings and compression metrics\n"
    "  demo         Run comprehensive human-verifiable demonstration across all 13 archive "
    "sub-engines\n"
    "  mcp          Launch Stdio JSON-RPC 2.0 AI MCP Bridge\n"
    "  help         Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// These defaults match what the parse test expects for a bare zk-prove; only the statement default
// is shown in quotes.
const std::string ZK_PROVE_HELP =
    "Generate Zero-Knowledge solvency & reserve proof for NBFCs / FinTechs\n"
    "\n"
    "Usage: talvenmar-archive zk-prove [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -r, --reserve <RESERVE>      [default: 100000000]\n"
    "  -s, --statement <STATEMENT>  [default: \"Reserve Solvency Verification >= 10 Crore\"]\n"
    "  -h, --help                   Print help\n";

const std::string INGEST_HELP =
    "Ingest document into 25-year append-only Merkle chronicle (IBM FileNet Killer)\n"
    "\n"
    "Usage: talvenmar-archive ingest [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -p, --payload <PAYLOAD>  [default: INSTITUTIONAL_ANNUAL_AUDIT_DATA]\n"
    "  -h, --help               Print help\n";

TEST(CliHelp, ScreensOnStandardOutput) {
  // Help takes precedence over whatever follows it: extra letters after -h, unknown options, and
  // an unparsable reserve after --help. A value given before --help is still checked first, as the
  // error case "-r abc --help" shows. "help X" prints the same screen as "X -h".
  const TextCase cases[] = {
      {{"-h"}, PROGRAM_HELP},
      {{"--help"}, PROGRAM_HELP},
      {{"help"}, PROGRAM_HELP},
      {{"-hx"}, PROGRAM_HELP},
      {{"--help", "--version"}, PROGRAM_HELP},
      {{"zk-prove", "-h"}, ZK_PROVE_HELP},
      {{"help", "zk-prove"}, ZK_PROVE_HELP},
      {{"zk-prove", "-r", "5", "--help"}, ZK_PROVE_HELP},
      {{"zk-prove", "--help", "-r", "x"}, ZK_PROVE_HELP},
      {{"ingest", "--help"}, INGEST_HELP},
      {{"qr-encode", "-h"},
       "Encode payload into animated 2D Micro-QR air-gap optical frames (Keystone Killer)\n"
       "\n"
       "Usage: talvenmar-archive qr-encode [OPTIONS]\n"
       "\n"
       "Options:\n"
       "  -p, --payload <PAYLOAD>        [default: CLASSIFIED_DEFENSE_AIRGAP_PAYLOAD]\n"
       "  -c, --chunk-size <CHUNK_SIZE>  [default: 32]\n"
       "  -h, --help                     Print help\n"},
      {{"help", "verify"},
       "Verify 25-year cryptographic integrity of the entire chained archive\n"
       "\n"
       "Usage: talvenmar-archive verify\n"
       "\n"
       "Options:\n"
       "  -h, --help  Print help\n"},
      {{"mcp", "-h"},
       "Launch Stdio JSON-RPC 2.0 AI MCP Bridge\n"
       "\n"
       "Usage: talvenmar-archive mcp\n"
       "\n"
       "Options:\n"
       "  -h, --help  Print help\n"},
      {{"help", "help"},
       "Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Usage: talvenmar-archive help [COMMAND]...\n"
       "\n"
       "Arguments:\n"
       "  [COMMAND]...  Print help for the subcommand(s)\n"},
  };
  // Help goes to standard output and exits 0.
  expect_texts(cases, false, 0);
}

// An option placed before any subcommand is unexpected at the top level. When a later word names a
// subcommand that has that option, the tip names it: here qr-encode, since verify has no
// --payload. The reported name drops any "=value", as with "--reserv=1".
TEST(CliErrors, MessagesOnStandardError) {
  // Errors about an argument repeat the usage of the level the parser had reached, e.g. ingest's
  // usage for "ingest extra", while missing and invalid values print no usage line. Subcommand
  // matching is case-sensitive: "Status" is unknown but still gets a tip. After "--", words are
  // plain arguments and not subcommands or options. A separate argument starting with "-" is never
  // taken as a value unless it is "-" alone, so "--payload -h" reports a missing value rather than
  // showing help.
  const TextCase cases[] = {
      // Unknown subcommand words, with and without similar names.
      {{"stauts"},
       "error: unrecognized subcommand 'stauts'\n"
       "\n"
       "  tip: a similar subcommand exists: 'status'\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"halp"},
       "error: unrecognized subcommand 'halp'\n"
       "\n"
       "  tip: a similar subcommand exists: 'help'\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"frobnicate"},
       "error: unrecognized subcommand 'frobnicate'\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"-"},
       "error: unrecognized subcommand '-'\n"
       "\n"
       "  tip: some similar subcommands exist: 'qr-encode', 'zk-prove'\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"Status"},
       "error: unrecognized subcommand 'Status'\n"
       "\n"
       "  tip: a similar subcommand exists: 'status'\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"help", "nosuch"},
       "error: unrecognized subcommand 'nosuch'\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"help", "zk-prove", "extra"},
       "error: unrecognized subcommand 'extra'\n"
       "\n"
       "Usage: talvenmar-archive zk-prove [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"help", "help", "help"},
       "error: unrecognized subcommand 'help'\n"
       "\n"
       "Usage: talvenmar-archive help [COMMAND]...\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"--", "status"},
       "error: unexpected argument 'status' found\n"
       "\n"
       "  tip: subcommand 'status' exists; to use it, remove the '--' before it\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},

      // Unknown options and free arguments.
      {{"--version"},
       "error: unexpected argument '--version' found\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"-p", "x", "ingest"},
       "error: unexpected argument '-p' found\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"--payload", "x", "verify", "qr-encode", "ingest"},
       "error: unexpected argument '--payload' found\n"
       "\n"
       "  tip: 'qr-encode --payload' exists\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"--reserv=1", "zk-prove"},
       "error: unexpected argument '--reserv' found\n"
       "\n"
       "  tip: 'zk-prove --reserve' exists\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"--payload", "x"},
       "error: unexpected argument '--payload' found\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"--hepl"},
       "error: unexpected argument '--hepl' found\n"
       "\n"
       "  tip: a similar argument exists: '--help'\n"
       "\n"
       "Usage: talvenmar-archive --help\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "--version"},
       "error: unexpected argument '--version' found\n"
       "\n"
       "Usage: talvenmar-archive ingest [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "--paylod", "x"},
       "error: unexpected argument '--paylod' found\n"
       "\n"
       "  tip: a similar argument exists: '--payload'\n"
       "\n"
       "Usage: talvenmar-archive ingest --payload <PAYLOAD>\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"zk-prove", "-s", "x", "-r", "5", "--bogus"},
       "error: unexpected argument '--bogus' found\n"
       "\n"
       "Usage: talvenmar-archive zk-prove --statement <STATEMENT> --reserve <RESERVE>\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"verify", "-x"},
       "error: unexpected argument '-x' found\n"
       "\n"
       "Usage: talvenmar-archive verify\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "extra"},
       "error: unexpected argument 'extra' found\n"
       "\n"
       "Usage: talvenmar-archive ingest [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "--", "-p"},
       "error: unexpected argument '-p' found\n"
       "\n"
       "Usage: talvenmar-archive ingest [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "-p", "a", "b"},
       "error: unexpected argument 'b' found\n"
       "\n"
       "Usage: talvenmar-archive ingest [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      // A separate argument starting with "-" is an option, not a value.
      {{"ingest", "-p", "-x"},
       "error: unexpected argument '-x' found\n"
       "\n"
       "Usage: talvenmar-archive ingest [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "--help=x"},
       "error: unexpected value 'x' for '--help' found; no more were expected\n"
       "\n"
       "Usage: talvenmar-archive ingest --help\n"
       "\n"
       "For more information, try '--help'.\n"},

      // Missing values: no usage line.
      {{"ingest", "-p"},
       "error: a value is required for '--payload <PAYLOAD>' but none was supplied\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "--payload", "-h"},
       "error: a value is required for '--payload <PAYLOAD>' but none was supplied\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"zk-prove", "-r", "-s", "x"},
       "error: a value is required for '--reserve <RESERVE>' but none was supplied\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "-p", "--"},
       "error: a value is required for '--payload <PAYLOAD>' but none was supplied\n"
       "\n"
       "For more information, try '--help'.\n"},

      // Repeated options.
      {{"ingest", "-p", "a", "--payload", "b"},
       "error: the argument '--payload <PAYLOAD>' cannot be used multiple times\n"
       "\n"
       "Usage: talvenmar-archive ingest [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"qr-encode", "-c", "1", "--chunk-size=x"},
       "error: the argument '--chunk-size <CHUNK_SIZE>' cannot be used multiple times\n"
       "\n"
       "Usage: talvenmar-archive qr-encode [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},

      // Integer values.
      {{"zk-prove", "--reserve", ""},
       "error: invalid value '' for '--reserve <RESERVE>': cannot parse integer from empty string\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"zk-prove", "--reserve=-5"},
       "error: invalid value '-5' for '--reserve <RESERVE>': invalid digit found in string\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"zk-prove", "-r+"},
       "error: invalid value '+' for '--reserve <RESERVE>': invalid digit found in string\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"zk-prove", "-r", " 5"},
       "error: invalid value ' 5' for '--reserve <RESERVE>': invalid digit found in string\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"zk-prove", "-r", "++5"},
       "error: invalid value '++5' for '--reserve <RESERVE>': invalid digit found in string\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"zk-prove", "-r", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--reserve <RESERVE>': number too large to "
       "fit in target type\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"qr-encode", "-c", "999999999999999999999x"},
       "error: invalid value '999999999999999999999x' for '--chunk-size <CHUNK_SIZE>': number too "
       "large to fit in target type\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"qr-encode", "-c", "18446744073709551615x"},
       "error: invalid value '18446744073709551615x' for '--chunk-size <CHUNK_SIZE>': invalid "
       "digit found in string\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"zk-prove", "-r", "abc", "--help"},
       "error: invalid value 'abc' for '--reserve <RESERVE>': invalid digit found in string\n"
       "\n"
       "For more information, try '--help'.\n"},

      // Text that is not UTF-8: the usage line is that of the level reached.
      {{"\xff"},
       "error: invalid UTF-8 was detected in one or more arguments\n"
       "\n"
       "Usage: talvenmar-archive [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"ingest", "-p", "a\xc3"},
       "error: invalid UTF-8 was detected in one or more arguments\n"
       "\n"
       "Usage: talvenmar-archive ingest [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"qr-encode", "--chunk-size=\xed\xa0\x80"},
       "error: invalid UTF-8 was detected in one or more arguments\n"
       "\n"
       "Usage: talvenmar-archive qr-encode [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
  };
  // The repeat check comes before the second value is parsed, since "--chunk-size=x" reports
  // repetition. Overflow is caught before a later bad character: "999999999999999999999x"
  // overflows at its twentieth digit and reports too large. "18446744073709551615x" fits all
  // twenty digits and then fails on "x".
  expect_texts(cases, true, 2);
}

// The usage line uses the last non-empty path component of argv0, so a trailing slash is ignored.
// An empty name, a bare "/", a ".." component and a name that is not valid UTF-8 all fall back to
// the default program name.
TEST(CliProgramName, UsageShowsLastPathComponentOfArgv0) {
  const struct {
    std::string argv0;
    std::string shown;
  } cases[] = {
      {"talvenmar-archive", "talvenmar-archive"},
      {"/usr/local/bin/talvenmar-archive", "talvenmar-archive"},
      {"./build/foo.exe", "foo.exe"},
      {"tools/renamed/", "renamed"},
      {"", "talvenmar-archive"},
      {"/", "talvenmar-archive"},
      {"bin/..", "talvenmar-archive"},
      {"bin/\xff", "talvenmar-archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    // An unknown option at the top level always yields an error with a usage line, so this case
    // shows which name the parser chose.
    EXPECT_EQ(parse({"--version"}, c.argv0).text,
              "error: unexpected argument '--version' found\n\nUsage: " + c.shown +
                  " [COMMAND]\n\nFor more information, try '--help'.\n");
    // Element 2 of the split help screen is its usage line, after the description and a blank
    // line, so subcommand help must show the same name.
    EXPECT_EQ(talvenmar::testing::split_lines(parse({"zk-prove", "-h"}, c.argv0).text).at(2),
              "Usage: " + c.shown + " zk-prove [OPTIONS]");
  }
}

}  // namespace
}  // namespace talvenmar
