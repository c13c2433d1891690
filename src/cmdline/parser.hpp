// The command-line parser: one pass over the arguments against a program's
// table (cmdline/command_table.hpp).
//
// Grammar. Parsing starts at the program level; at a level with commands the
// first free word names one of them and moves parsing to its level (a group's
// word, then one of its commands). Options of a level follow its word, and
// the program's global options are accepted at every level. A long option
// takes its value joined by "=" or as the next argument, a short one joined
// to its letter (after an optional "=") or as the next argument; a separate
// argument that starts with "-" (but "-" alone) is taken for an option, never
// for a value. Short switches may be bundled ("-ab"); -h ends parsing with the
// level's help, whatever follows in its word. "--" ends the options: every
// later argument is a free word. Free words that name no command fill the
// level's arguments in order. Each option may be given once. The help
// command's words name the command whose help is printed.
//
// An option's value is checked when the next option, free word or the end is
// met, and a problem met first there is the one reported: `-r abc --bogus`
// reports --bogus.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "cmdline/command_table.hpp"
#include "cmdline/style.hpp"
#include "cmdline/text_support.hpp"
#include "cmdline/values.hpp"

namespace talvenmar::cmdline {

template <class Action>
struct Parsed {
  const Command<Action>* command = nullptr;  // the command named; null: none
  Values values;
};

// A text to print instead of running anything (help: standard output,
// status 0; argument errors: standard error, status 2). Texts end with a line
// feed.
struct Stop {
  std::string text;
  bool to_stderr = false;
  int exit_status = 0;
};

template <class Action>
struct Outcome {
  std::optional<Parsed<Action>> parsed;
  Stop stop;  // when nothing was parsed to run
};

// `args` is the whole argument vector, args[0] naming the executable. The
// texts the arguments refer to must outlive the returned values.
template <class Action>
Outcome<Action> parse(const Program<Action>& program, const Style& style,
                      const std::vector<std::string_view>& args);

namespace detail {

template <class Action>
class Parser {
 public:
  using Cmd = Command<Action>;

  Parser(const Program<Action>& program, const Style& style,
         const std::vector<std::string_view>& args)
      : program_(program),
        style_(style),
        args_(args),
        name_(program_name(args.empty() ? std::string_view() : args.front(), program.name)) {}

  Outcome<Action> run() {
    bool escaped = false;  // after "--": no more options
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string_view arg = args_[i];
      if (!escaped) {
        if (pending_ != nullptr && !pending_value_ && !looks_like_option(arg)) {
          pending_value_ = arg;
          continue;
        }
        if (awaits_command()) {
          if (const Cmd* command = find_command(arg)) {
            if (command->prints_help) return help_command(i + 1);
            path_.push_back(command);
            continue;
          }
        }
        if (arg == "--") {
          escaped = true;
          continue;
        }
        if (arg.starts_with("--")) {
          if (auto stop = long_option(arg.substr(2), i + 1)) return *stop;
          continue;
        }
        if (looks_like_option(arg)) {
          if (auto stop = short_option(arg.substr(1))) return *stop;
          continue;
        }
      }
      if (auto stop = free_word(arg, escaped)) return *stop;
    }
    if (auto stop = take_pending()) return *stop;
    return finish();
  }

 private:
  using Result = std::optional<Outcome<Action>>;

  static bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && arg.front() == '-';
  }

  const Cmd* current() const { return path_.empty() ? nullptr : path_.back(); }
  std::span<const Cmd> commands_here() const {
    return current() == nullptr ? program_.commands : current()->commands;
  }
  bool awaits_command() const { return !commands_here().empty(); }
  bool in_help_command() const { return current() != nullptr && current()->prints_help; }

  const Cmd* find_command(std::string_view name) const {
    for (const Cmd& command : commands_here()) {
      if (command.name == name) return &command;
    }
    return nullptr;
  }

  // The options of `command`'s level (null: the program's), in help order.
  std::vector<const Option*> options_of(const Cmd* command) const {
    std::vector<const Option*> options;
    if (command == nullptr) {
      for (const Option& option : program_.options) options.push_back(&option);
    } else {
      for (const Option& option : command->options) options.push_back(&option);
      for (const Option& option : program_.options) {
        if (option.global) options.push_back(&option);
      }
    }
    if (command == nullptr || !command->prints_help) options.push_back(&program_.help_option);
    return options;
  }

  const Option* find_option(std::string_view long_name, char short_name) const {
    for (const Option* option : options_of(current())) {
      if (long_name.empty() ? option->short_name == short_name && short_name != 0
                            : option->long_name == long_name) {
        return option;
      }
    }
    return nullptr;
  }

  std::optional<std::string_view> most_similar_option(std::string_view typed,
                                                      const Cmd* command) const {
    std::vector<std::string_view> longs;
    for (const Option* option : options_of(command)) longs.push_back(option->long_name);
    const std::vector<std::string_view> names = similar(typed, longs);
    if (names.empty()) return std::nullopt;
    return names.back();
  }

  Level level() const {
    Level level;
    level.program = name_;
    level.path = name_;
    for (const Cmd* command : path_) level.path += " " + std::string(command->name);
    const Cmd* command = current();
    level.about = command == nullptr ? program_.about : command->about;
    level.description = command == nullptr ? program_.description : command->description;
    level.top = command == nullptr;
    level.help_command = in_help_command();
    level.options = options_of(command);
    if (command != nullptr) level.arguments = command->arguments;
    for (const Cmd& sub : commands_here()) level.commands.emplace_back(sub.name, sub.about);
    return level;
  }

  Outcome<Action> stop(std::string text, bool to_stderr, int status) const {
    return Outcome<Action>{std::nullopt, Stop{std::move(text), to_stderr, status}};
  }
  ParseError error_of(Fault fault) const {
    ParseError error;
    error.fault = fault;
    error.level = level();
    error.given = given_;
    return error;
  }
  Outcome<Action> fail(const ParseError& error) const { return stop(style_.error(error), true, 2); }
  Outcome<Action> fail(Fault fault) const { return fail(error_of(fault)); }
  Outcome<Action> fail_on(Fault fault, const Option& option, std::string_view typed = {}) const {
    ParseError error = error_of(fault);
    error.option = &option;
    error.typed = std::string(typed);
    return fail(error);
  }
  Outcome<Action> help() const { return stop(style_.help(level()), false, 0); }

  // "--name" or "--name=value", without the dashes.
  Result long_option(std::string_view body, std::size_t next) {
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = body.substr(equals + 1);
    if (!is_valid_utf8(name)) {
      drop_pending();
      return fail(Fault::INVALID_UTF8);
    }
    const Option* option = name.empty() ? nullptr : find_option(name, 0);
    if (option == nullptr) {
      drop_pending();
      return unknown_long(name, next);
    }
    if (!takes_value(*option)) {
      if (value) {
        std::vector<const Option*> used = given_;
        used.push_back(option);
        drop_pending();
        ParseError error = error_of(Fault::kUnexpectedValue);
        error.given = std::move(used);
        error.option = option;
        error.typed = std::string(*value);
        return fail(error);
      }
      if (Result stop = take_pending()) return stop;
      return switch_option(*option);
    }
    if (Result stop = take_pending()) return stop;
    if (value) return take_value(*option, value);
    pending_ = option;
    return std::nullopt;
  }

  // "-x", "-xvalue", "-x=value" or bundled switches "-ab", without the dash.
  // Only the first letter names an option: the help option ends parsing and
  // one that takes a value takes the rest.
  Result short_option(std::string_view body) {
    const std::size_t length = first_char_length(body);
    if (length == 0) {
      drop_pending();
      return fail(Fault::INVALID_UTF8);
    }
    const Option* option = length == 1 ? find_option({}, body.front()) : nullptr;
    if (option == nullptr) {
      drop_pending();
      ParseError error = error_of(Fault::kUnknownOption);
      error.typed = "-" + std::string(body.substr(0, length));
      return fail(error);
    }
    if (Result stop = take_pending()) return stop;
    std::string_view rest = body.substr(1);
    if (!takes_value(*option)) {
      if (Result stop = switch_option(*option)) return stop;
      return rest.empty() ? std::nullopt : short_option(rest);
    }
    if (rest.empty()) {
      pending_ = option;
      return std::nullopt;
    }
    if (rest.front() == '=') rest.remove_prefix(1);
    return take_value(*option, rest);
  }

  // An option without a value: help and version end parsing, a flag is set.
  Result switch_option(const Option& option) {
    if (option.kind == ValueKind::kHelp) return help();
    if (option.kind == ValueKind::kVersion) {
      return stop(std::string(program_.name) + " " + std::string(program_.version) + "\n", false,
                  0);
    }
    if (std::find(flags_.begin(), flags_.end(), &option) == flags_.end()) {
      flags_.push_back(&option);
      values_.add({option.id, {}, 0});
    }
    return std::nullopt;
  }

  // A word that is neither an option nor an option's value: the next
  // argument, when the level takes one more.
  Result free_word(std::string_view word, bool escaped) {
    if (const Argument* argument = next_argument()) {
      if (Result stop = take_pending()) return stop;
      return take_argument(*argument, word);
    }
    drop_pending();
    if (!is_valid_utf8(word)) return fail(Fault::INVALID_UTF8);
    ParseError error =
        error_of(awaits_command() ? Fault::kUnknownCommand : Fault::kUnexpectedArgument);
    error.typed = std::string(word);
    error.after_escape = escaped;
    if (awaits_command()) {
      std::vector<std::string_view> names;
      for (const Cmd& command : commands_here()) names.push_back(command.name);
      error.similar = similar(word, names);
    }
    return fail(error);
  }

  // The argument the next free word fills, if any is left: arguments take
  // words in order, each up to its maximum.
  const Argument* next_argument() {
    if (current() == nullptr || in_help_command()) return nullptr;
    const std::span<const Argument> arguments = current()->arguments;
    counts_.resize(arguments.size());
    while (argument_index_ < arguments.size() &&
           counts_[argument_index_] >= arguments[argument_index_].max) {
      ++argument_index_;
    }
    return argument_index_ < arguments.size() ? &arguments[argument_index_] : nullptr;
  }

  Result take_argument(const Argument& argument, std::string_view word) {
    if (argument.kind != ValueKind::kPath && !is_valid_utf8(word)) {
      return fail(Fault::INVALID_UTF8);
    }
    Values::Entry entry{argument.id, word, 0};
    if (argument.kind == ValueKind::kUnsigned) {
      if (const auto fault = parse_unsigned(word, entry.number)) {
        ParseError error = error_of(Fault::kInvalidNumber);
        error.argument = &argument;
        error.typed = std::string(word);
        error.detail = *fault;
        return fail(error);
      }
    }
    values_.add(entry);
    ++counts_[argument_index_];
    return std::nullopt;
  }

  // An unknown long option. The error names a similar option of this level
  // or, at a level with commands, a similar option of a command named later
  // on the command line (the earliest such command).
  Outcome<Action> unknown_long(std::string_view name, std::size_t next) {
    ParseError error = error_of(Fault::kUnknownOption);
    error.typed = "--" + std::string(name);
    if (const auto close = most_similar_option(name, current())) {
      error.similar_option = find_option(*close, 0);
    } else if (awaits_command()) {
      std::size_t best = args_.size();
      for (const Cmd& command : commands_here()) {
        const auto close_there = most_similar_option(name, &command);
        if (!close_there) continue;
        const auto at =
            std::find(args_.begin() + static_cast<std::ptrdiff_t>(next), args_.end(), command.name);
        const auto position = static_cast<std::size_t>(at - args_.begin());
        if (position < best) {
          best = position;
          error.later_command = command.name;
          error.later_option = *close_there;
        }
      }
    }
    return fail(error);
  }

  // The words after the help command name the command whose help is wanted.
  Outcome<Action> help_command(std::size_t first) {
    for (std::size_t i = first; i < args_.size(); ++i) {
      const std::string_view word = args_[i];
      if (!is_valid_utf8(word)) return fail(Fault::INVALID_UTF8);
      const Cmd* command = find_command(word);
      if (command == nullptr) {
        ParseError error = error_of(Fault::kUnknownCommand);
        error.typed = std::string(word);
        error.in_help_command = true;
        return fail(error);
      }
      path_.push_back(command);
    }
    return help();
  }

  // The option awaiting a value from the next argument gets it, or none.
  Result take_pending() {
    if (pending_ == nullptr) return std::nullopt;
    const Option& option = *std::exchange(pending_, nullptr);
    return take_value(option, std::exchange(pending_value_, std::nullopt));
  }

  // Once another problem is being reported, that of the pending option is not.
  void drop_pending() { static_cast<void>(take_pending()); }

  Result take_value(const Option& option, std::optional<std::string_view> value) {
    if (!value) return fail_on(Fault::kMissingValue, option);
    if (const auto it = std::find(given_.begin(), given_.end(), &option);
        it != given_.end() && !option.repeatable) {
      given_.erase(it);
      return fail_on(Fault::kRepeatedOption, option);
    }
    given_.push_back(&option);
    if (option.kind != ValueKind::kPath && !is_valid_utf8(*value)) {
      return fail(Fault::INVALID_UTF8);
    }
    Values::Entry entry{option.id, *value, 0};
    if (option.kind == ValueKind::kUnsigned) {
      if (const auto fault = parse_unsigned(*value, entry.number)) {
        ParseError error = error_of(Fault::kInvalidNumber);
        error.option = &option;
        error.typed = std::string(*value);
        error.detail = *fault;
        return fail(error);
      }
    }
    values_.add(entry);
    return std::nullopt;
  }

  bool given(const Option* option) const {
    return std::find(given_.begin(), given_.end(), option) != given_.end() ||
           std::find(flags_.begin(), flags_.end(), option) != flags_.end();
  }

  // Two options of one group, a required option or group without any, then
  // an argument with fewer words than its minimum.
  std::optional<ParseError> requirement_missed() const {
    const std::vector<const Option*> options = options_of(current());
    const auto same_group = [](const Option* a, const Option* b) {
      return a == b || (!a->group.empty() && a->group == b->group);
    };
    for (auto it = options.begin(); it != options.end(); ++it) {
      const Option* option = *it;
      // Each group once, at its first member.
      if (std::any_of(options.begin(), it, [&](const Option* o) { return same_group(o, option); }))
        continue;
      const Option* first_given = nullptr;
      bool required = false;
      for (const Option* member : options) {
        if (!same_group(member, option)) continue;
        required = required || member->required;
        if (!given(member)) continue;
        if (first_given != nullptr) {
          ParseError error = error_of(Fault::kConflictingOptions);
          error.option = first_given;
          error.other = member;
          return error;
        }
        first_given = member;
      }
      if (required && first_given == nullptr) {
        ParseError error = error_of(Fault::kMissingOption);
        error.option = option;
        return error;
      }
    }
    if (current() != nullptr && !in_help_command()) {
      const std::span<const Argument> arguments = current()->arguments;
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::size_t count = i < counts_.size() ? counts_[i] : 0;
        if (count < arguments[i].min) {
          ParseError error = error_of(Fault::kMissingArgument);
          error.argument = &arguments[i];
          return error;
        }
      }
    }
    return std::nullopt;
  }

  Outcome<Action> finish() {
    if (awaits_command()) {
      if (current() == nullptr && !program_.command_required) {
        return Outcome<Action>{Parsed<Action>{nullptr, values_}, {}};
      }
      return fail(Fault::kMissingCommand);
    }
    if (const std::optional<ParseError> missed = requirement_missed()) return fail(*missed);
    for (const Option* option : options_of(current())) {
      if (!given(option) && option->default_value) {
        values_.add({option->id, *option->default_value, default_number(*option)});
      }
    }
    return Outcome<Action>{Parsed<Action>{current(), values_}, {}};
  }

  const Program<Action>& program_;
  const Style& style_;
  const std::vector<std::string_view>& args_;
  const std::string name_;
  std::vector<const Cmd*> path_;      // the command words met, from the top
  Values values_;                     // values and arguments taken so far
  std::vector<const Option*> given_;  // options given with a value so far, in order
  std::vector<const Option*> flags_;  // switches given so far
  const Option* pending_ = nullptr;   // option awaiting its value
  std::optional<std::string_view> pending_value_;
  std::size_t argument_index_ = 0;   // the argument the next free word fills
  std::vector<std::size_t> counts_;  // words taken by each argument
};

}  // namespace detail

template <class Action>
Outcome<Action> parse(const Program<Action>& program, const Style& style,
                      const std::vector<std::string_view>& args) {
  return detail::Parser<Action>(program, style, args).run();
}

}  // namespace talvenmar::cmdline
