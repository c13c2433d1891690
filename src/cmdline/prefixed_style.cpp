/*
 * Turns a parse level or parse error into texts: a help screen made of a usage line, columns for
 * commands, arguments and options, and the level's description; or an error line prefixed with the
 * program name, followed by a pointer to --help. The helpers in the anonymous namespace format
 * options and arguments, quote names and collect the members of an option group. prefixed_help and
 * prefixed_error are the entry points. Both read only the Level they are given (directly or inside
 * the ParseError), so the options and groups shown are exactly that level's, global and help
 * options included.
 */
#include "cmdline/prefixed_style.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cmdline/text_support.hpp"

namespace talvenmar::cmdline {
namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string long_form(const Option& option) { return "--" + std::string(option.long_name); }

// "--key VERIFIER_KEY", or "--json" for a switch.
std::string display(const Option& option) {
  std::string text = long_form(option);
  if (takes_value(option)) text += " " + std::string(option.value_name);
  return text;
}

// "PROOF", "[FILE]", "FILE..." or "[FILE]...".
std::string display(const Argument& argument) {
  const std::string name(argument.name);
  // min 0 makes the argument optional and bracketed, and any max above 1 (ANY_NUMBER included)
  // adds "...": min 0, max ANY_NUMBER gives "[FILE]...".
  std::string text = argument.min > 0 ? name : "[" + name + "]";
  if (argument.max > 1) text += "...";
  return text;
}

// The members of `option`'s group at this level, in table order (the option
// alone when it has no group).
std::vector<const Option*> group_of(const Level& level, const Option& option) {
  // Members are matched by group name among level.options, so only members visible at this level
  // are listed.
  if (option.group.empty()) return {&option};
  std::vector<const Option*> members;
  for (const Option* other : level.options) {
    if (other->group == option.group) members.push_back(other);
  }
  return members;
}

// "'--a'", "'--a' and '--b'", "'--a', '--b' and '--c'".
std::string listing(const std::vector<const Option*>& options) {
  std::string text;
  for (std::size_t i = 0; i < options.size(); ++i) {
    // The last separator is " and ", the others ", ": for three options, i=1 adds ", " and i=2
    // (i+1 == 3) adds " and ".
    if (i > 0) text += i + 1 == options.size() ? " and " : ", ";
    text += quoted(long_form(*options[i]));
  }
  return text;
}

// The usage line: the optional options as [OPTIONS], each required option or
// group of options, the arguments, and COMMAND where one follows.
std::string usage(const Level& level) {
  std::string text = level.path;
  // The help command takes only command words, so its usage shows neither options nor arguments.
  if (level.help_command) return text + " [COMMAND]...";
  // [OPTIONS] appears when some option other than help or version belongs to no group with a
  // required member; members of such a group are shown below instead.
  const bool optional_ones =
      std::any_of(level.options.begin(), level.options.end(), [&](const Option* option) {
        if (option->kind == ValueKind::kHelp || option->kind == ValueKind::kVersion) return false;
        const std::vector<const Option*> group = group_of(level, *option);
        return std::none_of(group.begin(), group.end(),
                            [](const Option* o) { return o->required; });
      });
  if (optional_ones) text += " [OPTIONS]";
  // A required group is shown once, at its first required member, with all members as
  // alternatives: "(--a X | --b)".
  std::vector<std::string_view> groups_shown;
  for (const Option* option : level.options) {
    if (!option->required) continue;
    if (option->group.empty()) {
      text += " " + display(*option);
      continue;
    }
    if (std::find(groups_shown.begin(), groups_shown.end(), option->group) != groups_shown.end())
      continue;
    groups_shown.push_back(option->group);
    std::string alternatives;
    for (const Option* member : group_of(level, *option)) {
      alternatives += (alternatives.empty() ? "" : " | ") + display(*member);
    }
    text += " (" + alternatives + ")";
  }
  for (const Argument& argument : level.arguments) text += " " + display(argument);
  if (!level.commands.empty()) text += " COMMAND";
  return text;
}

std::string more_information(const Level& level) {
  // The help option is not accepted at the help command's level, so the hint names the program's
  // own --help there.
  const std::string where = level.help_command ? level.program : level.path;
  return "Try '" + where + " --help' for more information.\n";
}

// The command words of a level below the program: "qr send".
std::string command_words(const Level& level) {
  // Called only below the top level, where the path is the program name, a space and the command
  // words: program "tm" with path "tm qr send" gives "qr send".
  return level.path.substr(level.program.size() + 1);
}

std::string message_of(const ParseError& e) {
  const Level& level = e.level;
  switch (e.fault) {
    case Fault::kUnknownCommand: {
      std::string text = "unknown command " + quoted(e.typed);
      if (!level.top) text += " for " + quoted(command_words(level));
      // The last name returned by similar is offered, as the parser does when it picks a similar
      // option.
      if (!e.similar.empty()) text += " (did you mean " + quoted(e.similar.back()) + "?)";
      return text;
    }
    case Fault::kMissingCommand: {
      std::string names;
      for (std::size_t i = 0; i < level.commands.size(); ++i) {
        names += (i > 0 ? ", " : "") + std::string(level.commands[i].first);
      }
      return "a command is required (" + names + ")";
    }
    case Fault::kUnexpectedArgument:
      return "unexpected argument " + quoted(e.typed);
    case Fault::kUnknownOption: {
      std::string text = "unknown option " + quoted(e.typed);
      if (e.similar_option != nullptr) {
        text += " (did you mean " + quoted(long_form(*e.similar_option)) + "?)";
      } else if (!e.later_command.empty()) {
        text += " (did you mean " +
                quoted(std::string(e.later_command) + " --" + std::string(e.later_option)) + "?)";
      }
      return text;
    }
    case Fault::kUnexpectedValue:
      return "option " + quoted(long_form(*e.option)) + " takes no value";
    case Fault::kMissingValue:
      return "option " + quoted(long_form(*e.option)) + " needs a value (" +
             std::string(e.option->value_name) + ")";
    case Fault::kRepeatedOption:
      return "option " + quoted(long_form(*e.option)) + " is given more than once";
    case Fault::kInvalidNumber:
      return "invalid value " + quoted(e.typed) + " for " +
             (e.option != nullptr ? quoted(long_form(*e.option)) : std::string(e.argument->name)) +
             ": expected a whole number from 0 to 18446744073709551615";
    case Fault::INVALID_UTF8:
      return "an argument is not valid UTF-8";
    case Fault::kMissingArgument:
      return "missing " + std::string(e.argument->name);
    case Fault::kConflictingOptions:
      return "options " + quoted(long_form(*e.option)) + " and " + quoted(long_form(*e.other)) +
             " cannot be used together";
    case Fault::kMissingOption: {
      const std::vector<const Option*> group = group_of(level, *e.option);
      if (group.size() == 1) return "option " + quoted(long_form(*e.option)) + " is required";
      return "one of " + listing(group) + " is required";
    }
  }
  // Reached only for a fault value that no case above handles.
  return "invalid command line";
}

}  // namespace

std::string prefixed_help(const Level& level) {
  std::string text = "Usage: " + usage(level) + "\n\n" + std::string(level.about) + "\n";
  if (!level.commands.empty()) {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& [name, about] : level.commands) commands.emplace_back(name, about);
    text += "\nCommands:\n" + columns(commands);
  }
  if (level.help_command) {
    // The help command declares no arguments, so a fixed COMMAND entry describes its words.
    text += "\nArguments:\n" + columns({{"COMMAND", "the command whose help to print"}});
  } else if (!level.arguments.empty()) {
    std::vector<std::pair<std::string, std::string>> arguments;
    for (const Argument& argument : level.arguments) {
      arguments.emplace_back(std::string(argument.name), std::string(argument.help));
    }
    text += "\nArguments:\n" + columns(arguments);
  }
  std::vector<std::pair<std::string, std::string>> options;
  for (const Option* option : level.options) {
    // A missing short name is replaced by four spaces, the width of "-k, ", so the long names line
    // up.
    const std::string left =
        (option->short_name != 0 ? "-" + std::string(1, option->short_name) + ", "
                                 : std::string("    ")) +
        display(*option);
    std::string right(option->help);
    // The default follows the help after a space, or stands alone when the help is empty:
    // "(default: 10)".
    if (option->default_value) {
      right += (right.empty() ? "" : " ") + std::string("(default: ") +
               std::string(*option->default_value) + ")";
    }
    options.emplace_back(left, std::move(right));
  }
  if (!options.empty()) text += "\nOptions:\n" + columns(options);
  if (!level.description.empty()) text += "\n" + std::string(level.description) + "\n";
  return text;
}

std::string prefixed_error(const ParseError& error) {
  // level.program is the name derived from the first argument: "tm: unknown option '--x' (did you
  // mean '--y'?)" followed by "Try 'tm --help' for more information.".
  return error.level.program + ": " + message_of(error) + "\n" + more_information(error.level);
}

}  // namespace talvenmar::cmdline
