/*
 * Turns a Level into a sectioned help screen and a ParseError into an error message with tips and
 * a usage line. message_of picks the message, tips and usage line for each Fault, and render lays
 * them out, so sectioned_error is just the two chained. The display overloads give the text an
 * option or argument is shown by, which help rows, usage lines and error messages all share. Help
 * sections are aligned with columns from text_support.
 */
#include "cmdline/sectioned_style.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "cmdline/text_support.hpp"

namespace talvenmar::cmdline {
namespace {

// "--payload <PAYLOAD>", or "--help" for a switch.
std::string display(const Option& option) {
  std::string text = "--" + std::string(option.long_name);
  if (takes_value(option)) text += " <" + std::string(option.value_name) + ">";
  return text;
}

std::string display(const Argument& argument) {
  const std::string name(argument.name);
  // A min above zero marks a required argument with angle brackets, otherwise square ones; a max
  // above one adds "...", so FILE with min 1 and max 3 shows as "<FILE>...".
  std::string text = argument.min > 0 ? "<" + name + ">" : "[" + name + "]";
  if (argument.max > 1) text += "...";
  return text;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string usage(const Level& level) {
  // The program level and the help command's level have fixed usage shapes, whatever options or
  // arguments they list.
  if (level.top) return level.path + " [COMMAND]";
  if (level.help_command) return level.path + " [COMMAND]...";
  std::string text = level.path;
  // Only an option of this level's own earns "[OPTIONS]": inherited global options and the help
  // option do not count, so a command offering only those shows none.
  const bool own_options =
      std::any_of(level.options.begin(), level.options.end(),
                  [](const Option* o) { return !o->global && o->kind != ValueKind::kHelp; });
  if (own_options) text += " [OPTIONS]";
  for (const Argument& argument : level.arguments) text += " " + display(argument);
  if (!level.commands.empty()) text += " <COMMAND>";
  return text;
}

// After a mistake, the usage line shows the options used so far instead.
std::string usage_with(const Level& level, const std::vector<const Option*>& used) {
  // With no option given yet there is nothing to show, so the ordinary usage line stands in.
  if (used.empty()) return usage(level);
  std::string text = level.path;
  for (const Option* option : used) text += " " + display(*option);
  return text;
}

// One error before layout: the sentence after "error: ", any tips, and an optional usage line.
struct Message {
  std::string message;
  std::vector<std::string> tips = {};
  std::optional<std::string> usage = std::nullopt;  // none: no usage line
};

std::string render(const Message& error) {
  std::string text = "error: " + error.message;
  // The blank line comes once, before the first tip, not between tips.
  if (!error.tips.empty()) text += '\n';
  for (const std::string& tip : error.tips) text += "\n  tip: " + tip;
  if (error.usage) text += "\n\nUsage: " + *error.usage;
  // The closing hint is always added, even when there is no usage line.
  text += "\n\nFor more information, try '--help'.\n";
  return text;
}

bool names_command(const Level& level, std::string_view word) {
  return std::any_of(level.commands.begin(), level.commands.end(),
                     [&](const auto& command) { return command.first == word; });
}

Message message_of(const ParseError& e) {
  const Level& level = e.level;
  switch (e.fault) {
    case Fault::kUnknownCommand: {
      // Words after the help command get no suggestions, only the plain message and usage line.
      if (e.in_help_command) {
        return {"unrecognized subcommand " + quoted(e.typed), {}, usage(level)};
      }
      // A command name typed after "--" is reported as a plain argument, with a tip to remove the
      // escape.
      if (e.after_escape && names_command(level, e.typed)) {
        return {"unexpected argument " + quoted(e.typed) + " found",
                {"subcommand " + quoted(e.typed) + " exists; to use it, remove the '--' before it"},
                usage(level)};
      }
      Message message{"unrecognized subcommand " + quoted(e.typed), {}, usage(level)};
      // The names keep the order of e.similar, least similar first; one name reads "a similar
      // subcommand exists", two or more "some similar subcommands exist".
      if (!e.similar.empty()) {
        std::string tip = e.similar.size() == 1 ? "a similar subcommand exists: "
                                                : "some similar subcommands exist: ";
        for (std::size_t i = 0; i < e.similar.size(); ++i) {
          tip += (i > 0 ? ", " : "") + quoted(e.similar[i]);
        }
        message.tips.push_back(std::move(tip));
      }
      return message;
    }
    case Fault::kMissingCommand:
      return {
          quoted(level.path) + " requires a subcommand but one was not provided", {}, usage(level)};
    case Fault::kUnexpectedArgument:
      return {"unexpected argument " + quoted(e.typed) + " found", {}, usage(level)};
    case Fault::kUnknownOption: {
      Message message{"unexpected argument " + quoted(e.typed) + " found"};
      // A short option like "-x" gets no tip and the ordinary usage line; only long options get
      // suggestions.
      if (!e.typed.starts_with("--")) {
        message.usage = usage(level);
        return message;
      }
      std::vector<const Option*> used = e.given;
      // The suggested option joins the usage line after those given, unless it was given already,
      // so it never shows twice.
      if (e.similar_option != nullptr) {
        if (std::find(used.begin(), used.end(), e.similar_option) == used.end()) {
          used.push_back(e.similar_option);
        }
        message.tips.push_back("a similar argument exists: '--" +
                               std::string(e.similar_option->long_name) + "'");
      } else if (!e.later_command.empty()) {
        message.tips.push_back("'" + std::string(e.later_command) + " --" +
                               std::string(e.later_option) + "' exists");
      }
      message.usage = usage_with(level, used);
      return message;
    }
    case Fault::kUnexpectedValue:
      return {"unexpected value " + quoted(e.typed) + " for " + quoted(display(*e.option)) +
                  " found; no more were expected",
              {},
              usage_with(level, e.given)};
    case Fault::kMissingValue:
      // A missing value gets neither tips nor a usage line.
      return {"a value is required for " + quoted(display(*e.option)) + " but none was supplied"};
    case Fault::kRepeatedOption:
      return {"the argument " + quoted(display(*e.option)) + " cannot be used multiple times",
              {},
              usage(level)};
    case Fault::kInvalidNumber: {
      // The option wins when both are set; with no option, e.argument must be set.
      const std::string what = e.option != nullptr ? display(*e.option) : display(*e.argument);
      return {"invalid value " + quoted(e.typed) + " for " + quoted(what) + ": " +
              std::string(e.detail)};
    }
    case Fault::INVALID_UTF8:
      return {"invalid UTF-8 was detected in one or more arguments", {}, usage(level)};
    case Fault::kMissingArgument:
      return {"the following required arguments were not provided:\n  " + display(*e.argument),
              {},
              usage(level)};
    case Fault::kConflictingOptions:
      return {"the argument " + quoted(display(*e.other)) + " cannot be used with " +
                  quoted(display(*e.option)),
              {},
              usage(level)};
    case Fault::kMissingOption:
      return {"the following required arguments were not provided:\n  " + display(*e.option),
              {},
              usage(level)};
  }
  // Every case above returns, so this is reached only for a Fault value outside the enumerators.
  return {"invalid command line"};
}

}  // namespace

// Layout: the about line, a blank line, the usage line, a blank line, at most one of Commands or
// Arguments, then Options, then the description after a blank line.
std::string sectioned_help(const Level& level) {
  std::string text(level.about);
  text += "\n\nUsage: ";
  text += usage(level);
  text += "\n\n";
  // Commands take precedence: a level with commands lists no Arguments, and the help command's
  // level shows one fixed row.
  if (!level.commands.empty()) {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& [name, about] : level.commands) commands.emplace_back(name, about);
    text += "Commands:\n" + columns(commands) + "\n";
  } else if (level.help_command) {
    text += "Arguments:\n" + columns({{"[COMMAND]...", "Print help for the subcommand(s)"}});
  } else if (!level.arguments.empty()) {
    std::vector<std::pair<std::string, std::string>> arguments;
    for (const Argument& argument : level.arguments) {
      arguments.emplace_back(display(argument), std::string(argument.help));
    }
    text += "Arguments:\n" + columns(arguments) + "\n";
  }
  std::vector<std::pair<std::string, std::string>> options;
  for (const Option* option : level.options) {
    // Four spaces match the width of "-k, ", so long names line up whether or not a short name
    // exists.
    const std::string left =
        (option->short_name != 0 ? "-" + std::string(1, option->short_name) + ", "
                                 : std::string("    ")) +
        display(*option);
    std::string right(option->help);
    if (option->default_value) {
      std::string shown(*option->default_value);
      // A default containing whitespace is quoted: "a b" shows as [default: "a b"], while 128
      // stays bare.
      if (std::any_of(shown.begin(), shown.end(),
                      [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
        shown = '"' + shown + '"';
      }
      // The separating space is added only when there is help text before the default.
      right += (right.empty() ? "" : " ") + std::string("[default: ") + shown + "]";
    }
    options.emplace_back(left, std::move(right));
  }
  if (!options.empty()) text += "Options:\n" + columns(options);
  if (!level.description.empty()) text += "\n" + std::string(level.description) + "\n";
  return text;
}

std::string sectioned_error(const ParseError& error) { return render(message_of(error)); }

}  // namespace talvenmar::cmdline
