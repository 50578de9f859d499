#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace args {

// How the text of an option's value is read.
enum class ValueType { kText, kU32, kI32 };

// An option that takes one value, such as `-f, --file <FILE>`, or none when
// it is a flag.
struct Option {
  std::string id;
  char short_name = '\0';  // '\0' when the option has only a long form
  std::string long_name;
  std::string value_name;
  std::string help;
  std::optional<std::string> default_value = std::nullopt;  // applied when not given
  bool required = false;
  ValueType type = ValueType::kText;
  // May be given more than once; its texts are collected in order (list()).
  bool multiple = false;
  // Takes no value: given or not (flag()).
  bool flag = false;
  // Takes a negative number ("-5") as its value rather than as an option.
  bool negative_values = false;
};

// The argument a command takes by position: one value, or all of them when `multiple`.
struct Positional {
  std::string id;
  std::string value_name;
  std::string help;
  bool required = false;
  bool multiple = false;
};

// A subcommand with its own options and at most one positional argument.
struct Command {
  std::string name;
  std::string about;
  std::vector<Option> options;
  std::optional<Positional> positional = std::nullopt;
};

// A whole command line: a top-level command that requires one subcommand,
// or, when `command_required` is false, runs with its global options alone.
// Global options are accepted before the subcommand name and after it.
struct Program {
  std::string name;  // shown by --version, and in usage when argv[0] names nothing
  std::string version;
  std::string about;
  std::vector<Option> global_options;
  std::vector<Command> commands;
  bool command_required = true;
  // Help descriptions are wrapped to lines of at most this many columns
  // (0: one line each, however long).
  std::size_t help_width = 0;
  // Paragraphs printed after the options in the top-level help.
  std::string after_help = {};
  // A single-valued option given again replaces its earlier value instead of
  // being refused, so a command line can be extended by appending options
  // (as a service manager's unit does with its options variable).
  bool last_value_wins = false;
};

// One parsed value: text, a list of texts (a multiple positional) or an integer.
using Value = std::variant<std::string, std::vector<std::string>, std::uint32_t, std::int32_t>;

// What a successful parse yields: the chosen subcommand and the value of each
// argument id that was given or has a default.
struct Matches {
  std::string program_name;  // as usage lines show it
  std::optional<std::string> command;
  std::map<std::string, Value, std::less<>> values;

  // The text value of `id`, or nothing when it is absent or of another type.
  std::optional<std::string> text(std::string_view id) const;
  // The values of a multiple positional or option; empty when none was given.
  std::vector<std::string> list(std::string_view id) const;
  // Whether the flag `id` was given.
  bool flag(std::string_view id) const;
  // The unsigned integer value of `id`, or nothing.
  std::optional<std::uint32_t> u32(std::string_view id) const;
  // The signed integer value of `id`, or nothing.
  std::optional<std::int32_t> i32(std::string_view id) const;
};

// The stream an Exit's text belongs on.
enum class Stream { kOut, kErr };

// Parsing ended the run: help or version (status 0, standard output), or the
// help shown for an empty command line and every usage error (status 2,
// standard error). `text` ends with a line feed.
struct Exit {
  Stream stream = Stream::kErr;
  int status = 2;
  std::string text;

  bool operator==(const Exit&) const = default;
};

// The result of parsing: the values to run with, or the exit to take instead.
using Outcome = std::variant<Matches, Exit>;

// The built-in `help` subcommand, which every program has after its own.
const Command& help_command();

// The subcommand of `program` named `name` (the built-in `help` included), or null.
const Command* find_command(const Program& program, std::string_view name);

// Parses the process arguments, `argv[0]` included, against `program`.
Outcome parse(const Program& program, std::span<const std::string> argv);

// The name usage lines show: the last path component of `argv0` when it is
// valid UTF-8 and names something, otherwise `fallback`.
std::string program_name(std::string_view argv0, std::string_view fallback);

}  // namespace args
