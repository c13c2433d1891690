// A program's command line declared once, as a table: its options, its
// commands (each with options, arguments and, for a group such as
// "qr send", commands of its own) and what running each command does. The
// parser (cmdline/parser.hpp) derives parsing, help screens, argument errors
// and dispatch from it; a style (cmdline/style.hpp) gives the program's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace talvenmar::cmdline {

enum class ValueKind {
  kHelp,      // -h/--help: prints the help of the level it is given at
  kVersion,   // prints "<declared name> <version>"
  kFlag,      // a switch without a value (--json)
  kText,      // a value that must be valid UTF-8
  kPath,      // a value taken as raw bytes: a file name need not be UTF-8
  kUnsigned,  // decimal digits after an optional "+", fitting in 64 bits
};

struct Option {
  std::string_view id;  // by which the command reads the value
  char short_name = 0;  // 0: none
  std::string_view long_name;
  std::string_view value_name = {};  // for the kinds that take a value
  ValueKind kind = ValueKind::kText;
  // The value taken when the option is absent, as it would be typed (numbers
  // in decimal); none: the option is simply absent.
  std::optional<std::string_view> default_value = std::nullopt;
  std::string_view help = {};  // one line; empty: the style shows the default instead
  // Options of one group exclude each other; when one of them is required,
  // exactly one must be given.
  std::string_view group = {};
  bool required = false;
  // Accepted after the command words too (declared at the program level).
  bool global = false;
  // May be given more than once; Values::texts gives every value in order.
  bool repeatable = false;
};

inline constexpr std::size_t ANY_NUMBER = std::numeric_limits<std::size_t>::max();

// A positional argument; a command's arguments take the free words in order.
struct Argument {
  std::string_view id;
  std::string_view name;              // shown in usage lines: "PROOF"
  std::size_t min = 1;                // how many must be given
  std::size_t max = 1;                // how many may be given; ANY_NUMBER: no limit
  ValueKind kind = ValueKind::kPath;  // kText, kPath or kUnsigned
  std::string_view help = {};
};

// One command. `Action` is the program's own description of what running it
// does (a function pointer, or a struct holding one); the parser hands it
// back untouched.
template <class Action>
struct Command {
  std::string_view name;
  std::string_view about;  // one line, for listings and the top of its help
  std::span<const Option> options = {};
  std::span<const Argument> arguments = {};
  // The commands of a group; a group itself runs nothing.
  std::span<const Command> commands = {};
  Action action = {};
  // The help command: its words name the command whose help is printed.
  bool prints_help = false;
  // Paragraphs shown after the options in the command's help; may be empty.
  std::string_view description = {};
};

template <class Action>
struct Program {
  std::string_view name;  // shown when the first argument names no file
  std::string_view about;
  std::string_view version;  // what a kVersion option prints after the name
  // Options of the program level; those marked global are accepted at every
  // level below too.
  std::span<const Option> options;
  std::span<const Command<Action>> commands;
  // -h/--help, accepted at every level but the help command's.
  Option help_option;
  // Without a command word: false runs nothing and succeeds (the program
  // decides what that means); true is an argument error.
  bool command_required = false;
  std::string_view description = {};
};

}  // namespace talvenmar::cmdline
