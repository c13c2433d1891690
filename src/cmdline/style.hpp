// What the parser hands a program's style to turn into text: the level of the
// command line a help screen or an argument error is about, and what went
// wrong. Two styles exist: sectioned_style.hpp (sections and tips, status 2
// after "error: ") and prefixed_style.hpp (one line after the program's name,
// then where to read more).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmdline/command_table.hpp"

namespace talvenmar::cmdline {

// A level of the command line: the program, or a command below it.
struct Level {
  std::string program;     // the executable's file name as invoked
  std::string path;        // the program and the command words: "talvenmar qr send"
  std::string_view about;  // the command's one line, or the program's
  std::string_view description;
  bool top = true;            // the program level
  bool help_command = false;  // the help command's level
  // Options accepted here in help order: the level's own, the program's
  // global ones (below the program), the help option.
  std::vector<const Option*> options;
  std::span<const Argument> arguments;
  // The commands one word further down (name and about), in table order.
  std::vector<std::pair<std::string_view, std::string_view>> commands;
};

enum class Fault {
  kUnknownCommand,      // a word that names no command where one is expected
  kMissingCommand,      // a group, or a program that requires a command, without one
  kUnexpectedArgument,  // a free word where no argument is left to take it
  kUnknownOption,       // "--name" or "-x" not accepted at this level
  kMissingValue,        // an option without its value
  kUnexpectedValue,     // "--flag=value"
  kRepeatedOption,
  kInvalidNumber,
  INVALID_UTF8,
  kMissingArgument,     // fewer free words than an argument's minimum
  kConflictingOptions,  // two options of one group
  kMissingOption,       // a required option (or group) not given
};

struct ParseError {
  Fault fault = Fault::kUnexpectedArgument;
  Level level;
  // The options given so far, in order; usage lines may show them.
  std::vector<const Option*> given;
  // The argument as typed: the word, the option's name without its dashes
  // (a short one: its letter), or the value.
  std::string typed = {};
  const Option* option = nullptr;      // the option concerned
  const Option* other = nullptr;       // the option it conflicts with
  const Argument* argument = nullptr;  // the argument concerned
  std::string_view detail = {};        // why a number is refused
  // Names close to the one typed at this level, least similar first.
  std::vector<std::string_view> similar = {};
  const Option* similar_option = nullptr;  // the closest option of this level
  // An option close to the one typed, of a command named later on the command
  // line (the earliest such command), for an unknown option at a level with commands.
  std::string_view later_command = {};
  std::string_view later_option = {};
  bool after_escape = false;     // the word came after "--"
  bool in_help_command = false;  // the word came after the help command
};

// How a program's help screens and argument errors read.
struct Style {
  std::string (*help)(const Level& level);
  std::string (*error)(const ParseError& error);
};

}  // namespace talvenmar::cmdline
