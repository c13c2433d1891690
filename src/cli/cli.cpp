#include "cli/cli.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <utility>

#include "archive/settings.hpp"
#include "base/utf8.hpp"

namespace talvenmar {
namespace {

constexpr std::string_view kProgramName = "talvenmar-archive";
constexpr std::string_view kAbout =
    "Talvenmar 25-Year Air-Gapped CDM Archive & ZK Fortress (13-in-1, IBM FileNet & Commvault "
    "Killer)";

enum class ValueKind { kFlag, kText, kUnsigned };

struct OptionSpec {
  std::string_view id;  // value id, by which a subcommand reads the value
  char short_name;
  std::string_view long_name;
  std::string_view value_name;
  std::string_view default_value;  // as it would be typed; numbers in decimal
  ValueKind kind;
};

// Every level accepts -h/--help, except the help subcommand itself.
constexpr OptionSpec kHelpFlag{"help", 'h', "help", "", "", ValueKind::kFlag};

using Value = std::variant<std::string_view, std::uint64_t>;

// The values of one subcommand's options (given or defaulted), by value id.
// Texts refer to the arguments: a payload can be as long as an argument.
class Values {
 public:
  Values(std::span<const OptionSpec> options, std::vector<Value> values)
      : options_(options), values_(std::move(values)) {}
  std::string_view text(std::string_view id) { return std::get<std::string_view>(find(id)); }
  std::uint64_t number(std::string_view id) { return std::get<std::uint64_t>(find(id)); }

 private:
  Value& find(std::string_view id) {
    for (std::size_t i = 0; i < options_.size(); ++i) {
      if (options_[i].id == id) return values_[i];
    }
    throw std::logic_error("undeclared value id");
  }

  std::span<const OptionSpec> options_;
  std::vector<Value> values_;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const OptionSpec> options;
  // Builds the command from its values; null for the help subcommand, which
  // prints help instead of running anything.
  Command (*make)(Values&);
};

constexpr OptionSpec kIngestOptions[] = {
    {"payload", 'p', "payload", "PAYLOAD", "INSTITUTIONAL_ANNUAL_AUDIT_DATA", ValueKind::kText},
};
constexpr OptionSpec kZkProveOptions[] = {
    {"reserve", 'r', "reserve", "RESERVE", "100000000", ValueKind::kUnsigned},
    {"statement", 's', "statement", "STATEMENT", ZK_PROVE_DEFAULT_STATEMENT, ValueKind::kText},
};
constexpr OptionSpec kQrEncodeOptions[] = {
    {"payload", 'p', "payload", "PAYLOAD", "CLASSIFIED_DEFENSE_AIRGAP_PAYLOAD", ValueKind::kText},
    {"chunk_size", 'c', "chunk-size", "CHUNK_SIZE", "32", ValueKind::kUnsigned},
};

// In help-listing order.
constexpr CommandSpec kCommands[] = {
    {"status",
     "Display 25-year archive state, ZK solvency engine, and optical air-gap diode status",
     {},
     [](Values&) -> Command { return StatusCommand{}; }},
    {"ingest", "Ingest document into 25-year append-only Merkle chronicle (IBM FileNet Killer)",
     kIngestOptions, [](Values& v) -> Command { return IngestCommand{v.text("payload")}; }},
    {"verify",
     "Verify 25-year cryptographic integrity of the entire chained archive",
     {},
     [](Values&) -> Command { return VerifyCommand{}; }},
    {"zk-prove", "Generate Zero-Knowledge solvency & reserve proof for NBFCs / FinTechs",
     kZkProveOptions,
     [](Values& v) -> Command {
       return ZkProveCommand{v.number("reserve"), v.text("statement")};
     }},
    {"qr-encode",
     "Encode payload into animated 2D Micro-QR air-gap optical frames (Keystone Killer)",
     kQrEncodeOptions,
     [](Values& v) -> Command {
       return QrEncodeCommand{v.text("payload"), v.number("chunk_size")};
     }},
    {"dedup-stats",
     "Display homomorphic hash deduplication savings and compression metrics",
     {},
     [](Values&) -> Command { return DedupStatsCommand{}; }},
    {"demo",
     "Run comprehensive human-verifiable demonstration across all 13 archive sub-engines",
     {},
     [](Values&) -> Command { return DemoCommand{}; }},
    {"mcp",
     "Launch Stdio JSON-RPC 2.0 AI MCP Bridge",
     {},
     [](Values&) -> Command { return McpCommand{}; }},
    {"help", "Print this message or the help of the given subcommand(s)", {}, nullptr},
};

bool is_help_command(const CommandSpec* command) {
  return command != nullptr && command->make == nullptr;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Options of a level (null: the program level), -h/--help included where accepted.
std::vector<const OptionSpec*> options_of(const CommandSpec* command) {
  std::vector<const OptionSpec*> options;
  if (command != nullptr) {
    for (const OptionSpec& option : command->options) options.push_back(&option);
  }
  if (!is_help_command(command)) options.push_back(&kHelpFlag);
  return options;
}

// "--payload <PAYLOAD>", or "--help" for the flag.
std::string display(const OptionSpec& option) {
  std::string text = "--" + std::string(option.long_name);
  if (option.kind != ValueKind::kFlag) text += " <" + std::string(option.value_name) + ">";
  return text;
}

// Decimal digits after an optional '+'. The digits are read in order and the
// first fault met decides the message, so "1x" followed by forty digits is an
// invalid digit while forty digits followed by "x" is too large.
constexpr std::optional<std::string_view> parse_unsigned(std::string_view text,
                                                         std::uint64_t& out) {
  constexpr std::string_view kInvalidDigit = "invalid digit found in string";
  if (text.empty()) return "cannot parse integer from empty string";
  if (text == "+") return kInvalidDigit;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kInvalidDigit;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return "number too large to fit in target type";
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

// The tables write numeric defaults as they would be typed, which is how help
// shows them; they must read as the shared constants.
constexpr std::uint64_t default_number(const OptionSpec& option) {
  std::uint64_t number = 0;
  return parse_unsigned(option.default_value, number) ? UINT64_MAX : number;
}
static_assert(default_number(kZkProveOptions[0]) == ZK_PROVE_DEFAULT_RESERVE);
static_assert(default_number(kQrEncodeOptions[1]) == QR_ENCODE_DEFAULT_CHUNK_SIZE);

// Code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t point = length == 1 ? lead : lead & (0x3f >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

// Jaro similarity of two texts, over code points: 1 for equal texts, 0 for
// nothing in common.
double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t half = std::max(a.size(), b.size()) / 2;
  const std::size_t range = half > 0 ? half - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > range ? i - range : 0;
    const std::size_t high = std::min(b.size(), i + range + 1);
    for (std::size_t j = low; j < high; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

// The candidates similar to `typed` (Jaro above 0.7), least similar first;
// equally similar ones keep their order.
std::vector<std::string_view> similar(std::string_view typed,
                                      const std::vector<std::string_view>& candidates) {
  std::vector<std::pair<double, std::string_view>> scored;
  for (const std::string_view candidate : candidates) {
    const double score = jaro(typed, candidate);
    if (score > 0.7) scored.emplace_back(score, candidate);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string_view> names;
  for (const auto& entry : scored) names.push_back(entry.second);
  return names;
}

std::optional<std::string_view> most_similar(std::string_view typed, const CommandSpec* command) {
  std::vector<std::string_view> longs;
  for (const OptionSpec* option : options_of(command)) longs.push_back(option->long_name);
  const std::vector<std::string_view> names = similar(typed, longs);
  if (names.empty()) return std::nullopt;
  return names.back();
}

// Length of the UTF-8 character that starts `text`, or 0 when it is malformed.
std::size_t first_char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (length > text.size() || !is_valid_utf8(text.substr(0, length))) return 0;
  return length;
}

// The file name of the executable as invoked: the last component of its path.
// Without one (an empty path, "/", "..", text that is not UTF-8) the declared
// name stands in.
std::string program_name(const std::vector<std::string_view>& args) {
  if (args.empty() || !is_valid_utf8(args.front())) return std::string(kProgramName);
  std::string_view last;
  std::string_view rest = args.front();
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (last.empty() || last == "..") return std::string(kProgramName);
  return std::string(last);
}

struct ArgError {
  std::string message;
  std::vector<std::string> tips = {};
  std::optional<std::string> usage = std::nullopt;  // none: no usage line
};

ParseOutcome error_outcome(const ArgError& error) {
  std::string text = "error: " + error.message;
  if (!error.tips.empty()) text += '\n';
  for (const std::string& tip : error.tips) text += "\n  tip: " + tip;
  if (error.usage) text += "\n\nUsage: " + *error.usage;
  text += "\n\nFor more information, try '--help'.\n";
  return ParseOutcome{std::nullopt, std::move(text), true, 2};
}

// Two-column rows: indented by two, the left column padded to the longest
// entry plus two.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    text += "  " + left + std::string(width + 2 - left.size(), ' ') + right + "\n";
  }
  return text;
}

using Stop = std::optional<ParseOutcome>;

// One pass over the arguments. Parsing starts at the program level; the first
// subcommand word moves it to that subcommand's options.
class Parser {
 public:
  explicit Parser(const std::vector<std::string_view>& args)
      : args_(args), program_(program_name(args)) {}

  ParseOutcome run() {
    bool escaped = false;  // after "--": no more options
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string_view arg = args_[i];
      if (!escaped) {
        if (command_ == nullptr) {
          if (const CommandSpec* command = find_command(arg)) {
            if (is_help_command(command)) return help_command(i + 1);
            enter(command);
            continue;
          }
        }
        if (arg == "--") {
          escaped = true;
          continue;
        }
        if (arg.starts_with("--")) {
          if (Stop stop = long_option(arg.substr(2), i + 1)) return *stop;
          continue;
        }
        if (arg.size() > 1 && arg.front() == '-') {
          if (Stop stop = short_option(arg.substr(1))) return *stop;
          continue;
        }
        if (pending_ != nullptr && !pending_value_) {
          pending_value_ = arg;
          continue;
        }
      }
      return free_argument(arg, escaped);
    }
    if (Stop stop = take_pending()) return *stop;
    return finish();
  }

 private:
  void enter(const CommandSpec* command) {
    command_ = command;
    values_.assign(command->options.size(), std::nullopt);
  }

  const OptionSpec* find_option(std::string_view long_name, char short_name) const {
    for (const OptionSpec* option : options_of(command_)) {
      if (long_name.empty() ? option->short_name == short_name : option->long_name == long_name) {
        return option;
      }
    }
    return nullptr;
  }

  // "--name" or "--name=value", without the dashes.
  Stop long_option(std::string_view body, std::size_t next) {
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = body.substr(equals + 1);
    if (!is_valid_utf8(name)) {
      drop_pending();
      return invalid_utf8();
    }
    const OptionSpec* option = name.empty() ? nullptr : find_option(name, 0);
    if (option == nullptr) {
      drop_pending();
      return unknown_long(name, next);
    }
    if (option->kind == ValueKind::kFlag) {
      if (value) {
        std::vector<const OptionSpec*> used = given_;
        used.push_back(option);
        drop_pending();
        return error_outcome({"unexpected value '" + std::string(*value) + "' for '" +
                                  display(*option) + "' found; no more were expected",
                              {},
                              usage_with(used)});
      }
      if (Stop stop = take_pending()) return stop;
      return help();
    }
    if (Stop stop = take_pending()) return stop;
    if (value) return take_value(*option, value);
    pending_ = option;
    return std::nullopt;
  }

  // "-x", "-xvalue" or "-x=value", without the dash. Only the first letter
  // names an option: the help flag ends parsing and the others take the rest.
  Stop short_option(std::string_view body) {
    const std::size_t length = first_char_length(body);
    if (length == 0) {
      drop_pending();
      return invalid_utf8();
    }
    const OptionSpec* option = length == 1 ? find_option({}, body.front()) : nullptr;
    if (option == nullptr) {
      drop_pending();
      return error_outcome(
          {"unexpected argument '-" + std::string(body.substr(0, length)) + "' found",
           {},
           usage()});
    }
    if (Stop stop = take_pending()) return stop;
    if (option->kind == ValueKind::kFlag) return help();
    std::string_view rest = body.substr(1);
    if (rest.empty()) {
      pending_ = option;
      return std::nullopt;
    }
    if (rest.front() == '=') rest.remove_prefix(1);
    return take_value(*option, rest);
  }

  // An argument that is neither an option nor an option's value.
  ParseOutcome free_argument(std::string_view arg, bool escaped) {
    drop_pending();
    if (!is_valid_utf8(arg)) return invalid_utf8();
    const std::string quoted = "'" + std::string(arg) + "'";
    if (command_ != nullptr)
      return error_outcome({"unexpected argument " + quoted + " found", {}, usage()});
    if (escaped && find_command(arg) != nullptr) {
      return error_outcome(
          {"unexpected argument " + quoted + " found",
           {"subcommand " + quoted + " exists; to use it, remove the '--' before it"},
           usage()});
    }
    std::vector<std::string_view> names;
    for (const CommandSpec& command : kCommands) names.push_back(command.name);
    const std::vector<std::string_view> close = similar(arg, names);
    ArgError error{"unrecognized subcommand " + quoted, {}, usage()};
    if (!close.empty()) {
      std::string tip =
          close.size() == 1 ? "a similar subcommand exists: " : "some similar subcommands exist: ";
      for (std::size_t i = 0; i < close.size(); ++i) {
        tip += (i > 0 ? ", '" : "'") + std::string(close[i]) + "'";
      }
      error.tips.push_back(std::move(tip));
    }
    return error_outcome(error);
  }

  // An unknown long option. The tip names a similar option of this level or,
  // at the program level, a similar option of a subcommand named later on the
  // command line (the earliest such subcommand).
  ParseOutcome unknown_long(std::string_view name, std::size_t next) {
    ArgError error{"unexpected argument '--" + std::string(name) + "' found", {}, std::nullopt};
    if (const auto close = most_similar(name, command_)) {
      const OptionSpec* option = find_option(*close, 0);
      if (std::find(given_.begin(), given_.end(), option) == given_.end()) given_.push_back(option);
      error.tips.push_back("a similar argument exists: '--" + std::string(*close) + "'");
    } else if (command_ == nullptr) {
      std::size_t best = args_.size();
      for (const CommandSpec& command : kCommands) {
        const auto close_there = most_similar(name, &command);
        if (!close_there) continue;
        const auto at =
            std::find(args_.begin() + static_cast<std::ptrdiff_t>(next), args_.end(), command.name);
        const auto position = static_cast<std::size_t>(at - args_.begin());
        if (position < best) {
          best = position;
          error.tips.assign(
              {"'" + std::string(command.name) + " --" + std::string(*close_there) + "' exists"});
        }
      }
    }
    error.usage = usage_with(given_);
    return error_outcome(error);
  }

  // The words after "help" name the subcommand whose help is wanted.
  ParseOutcome help_command(std::size_t first) {
    for (std::size_t i = first; i < args_.size(); ++i) {
      const std::string_view word = args_[i];
      if (!is_valid_utf8(word)) return invalid_utf8();
      const CommandSpec* command = command_ == nullptr ? find_command(word) : nullptr;
      if (command == nullptr) {
        return error_outcome({"unrecognized subcommand '" + std::string(word) + "'", {}, usage()});
      }
      command_ = command;
    }
    return help();
  }

  // The option awaiting a value from the next argument gets it, or none.
  Stop take_pending() {
    if (pending_ == nullptr) return std::nullopt;
    const OptionSpec& option = *std::exchange(pending_, nullptr);
    return take_value(option, std::exchange(pending_value_, std::nullopt));
  }

  // Once another problem is being reported, that of the pending option is not.
  void drop_pending() { static_cast<void>(take_pending()); }

  Stop take_value(const OptionSpec& option, std::optional<std::string_view> value) {
    if (!value) {
      return error_outcome(
          {"a value is required for '" + display(option) + "' but none was supplied"});
    }
    if (const auto it = std::find(given_.begin(), given_.end(), &option); it != given_.end()) {
      given_.erase(it);
      return error_outcome(
          {"the argument '" + display(option) + "' cannot be used multiple times", {}, usage()});
    }
    given_.push_back(&option);
    if (!is_valid_utf8(*value)) return invalid_utf8();
    Value parsed = *value;
    if (option.kind == ValueKind::kUnsigned) {
      std::uint64_t number = 0;
      if (const auto fault = parse_unsigned(*value, number)) {
        return error_outcome({"invalid value '" + std::string(*value) + "' for '" +
                              display(option) + "': " + std::string(*fault)});
      }
      parsed = number;
    }
    values_[static_cast<std::size_t>(&option - command_->options.data())] = std::move(parsed);
    return std::nullopt;
  }

  ParseOutcome finish() {
    if (command_ == nullptr) return ParseOutcome{Cli{}, "", false, 0};
    std::vector<Value> values;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      const OptionSpec& option = command_->options[i];
      if (values_[i]) {
        values.push_back(std::move(*values_[i]));
      } else if (option.kind == ValueKind::kUnsigned) {
        std::uint64_t number = 0;
        parse_unsigned(option.default_value, number);
        values.push_back(number);
      } else {
        values.push_back(option.default_value);
      }
    }
    Values given(command_->options, std::move(values));
    return ParseOutcome{Cli{command_->make(given)}, "", false, 0};
  }

  ParseOutcome invalid_utf8() const {
    return error_outcome({"invalid UTF-8 was detected in one or more arguments", {}, usage()});
  }

  std::string level_name() const {
    return command_ == nullptr ? program_ : program_ + " " + std::string(command_->name);
  }

  std::string usage() const {
    if (command_ == nullptr) return program_ + " [COMMAND]";
    if (is_help_command(command_)) return level_name() + " [COMMAND]...";
    return level_name() + (command_->options.empty() ? "" : " [OPTIONS]");
  }

  // After a mistake, the usage line shows the options used so far instead.
  std::string usage_with(const std::vector<const OptionSpec*>& used) const {
    if (used.empty()) return usage();
    std::string text = level_name();
    for (const OptionSpec* option : used) {
      text += ' ';
      text += display(*option);
    }
    return text;
  }

  ParseOutcome help() const {
    const std::string_view about = command_ == nullptr ? kAbout : command_->about;
    std::string text(about);
    text += "\n\nUsage: ";
    text += usage();
    text += "\n\n";
    std::vector<std::pair<std::string, std::string>> options;
    if (command_ == nullptr) {
      std::vector<std::pair<std::string, std::string>> commands;
      for (const CommandSpec& command : kCommands) {
        commands.emplace_back(command.name, command.about);
      }
      text += "Commands:\n" + columns(commands) + "\n";
    } else if (is_help_command(command_)) {
      text += "Arguments:\n" + columns({{"[COMMAND]...", "Print help for the subcommand(s)"}});
    }
    for (const OptionSpec* option : options_of(command_)) {
      const std::string left = "-" + std::string(1, option->short_name) + ", " + display(*option);
      if (option->kind == ValueKind::kFlag) {
        options.emplace_back(left, "Print help");
        continue;
      }
      std::string shown(option->default_value);
      if (std::any_of(shown.begin(), shown.end(),
                      [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
        shown = '"' + shown + '"';
      }
      options.emplace_back(left, "[default: " + shown + "]");
    }
    if (!options.empty()) text += "Options:\n" + columns(options);
    return ParseOutcome{std::nullopt, std::move(text), false, 0};
  }

  const std::vector<std::string_view>& args_;
  const std::string program_;
  const CommandSpec* command_ = nullptr;      // null at the program level
  std::vector<std::optional<Value>> values_;  // by position in command_->options
  std::vector<const OptionSpec*> given_;      // options given so far, in order
  const OptionSpec* pending_ = nullptr;       // option awaiting its value
  std::optional<std::string_view> pending_value_;
};

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string_view>& args) {
  return Parser(args).run();
}

}  // namespace talvenmar
