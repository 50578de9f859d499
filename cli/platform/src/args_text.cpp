/*
 * Builds the help, usage and error texts of a command-line program from its Program, Command and
 * Option descriptions. The full help and both forms of usage error share one usage line, which is
 * itself put together from the display forms of options and positionals. Throughout, a null
 * command means the program as a whole. Nothing is printed here: callers get a string, or an Exit
 * that carries the text.
 */
#include "platform/args_text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace args {

namespace {

// One line of a help section: the name column and its description.
using Row = std::pair<std::string, std::string>;

// Appends a help section with its descriptions aligned in one column.
void append_section(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& [name, description] : rows) width = std::max(width, name.size());
  out += '\n';
  out += heading;
  out += ":\n";
  for (const auto& [name, description] : rows) {
    out += "  " + name;
    // The subtraction cannot wrap, since width is the maximum over these same rows. With names of
    // 4 and 10 characters the padding is 8 and 2, so both descriptions start after 14 characters,
    // indent included.
    out.append(width - name.size() + 2, ' ');
    out += description + '\n';
  }
}

Row option_row(const Option& option) {
  // Four spaces take the place of "-x, ", so long names line up whether or not a short one exists.
  std::string name =
      option.short_name != '\0' ? std::string{'-', option.short_name} + ", " : "    ";
  name += "--" + option.long_name + " <" + option.value_name + ">";
  std::string description = option.help;
  if (option.default_value) description += " [default: " + *option.default_value + "]";
  return {std::move(name), std::move(description)};
}

}  // namespace

// The long name wins when both exist; the short one appears only when the long one is empty.
std::string option_display(const Option& option) {
  const std::string name =
      option.long_name.empty() ? std::string{'-', option.short_name} : "--" + option.long_name;
  return name + " <" + option.value_name + ">";
}

// An optional positional that may repeat, with value name FILE, becomes "[FILE]...".
std::string positional_display(const Positional& positional) {
  std::string out =
      positional.required ? "<" + positional.value_name + ">" : "[" + positional.value_name + "]";
  if (positional.multiple) out += "...";
  return out;
}

std::string usage_line(std::string_view program_name, const Command* command) {
  std::string out{program_name};
  if (command == nullptr) return out + " [OPTIONS] <COMMAND>";
  out += " " + command->name + " [OPTIONS]";
  for (const auto& option : command->options) {
    // Options that may be left out are covered by "[OPTIONS]" alone.
    if (option.required) out += " " + option_display(option);
  }
  if (command->positional) out += " " + positional_display(*command->positional);
  return out;
}

std::string help_text(const Program& program, std::string_view program_name,
                      const Command* command) {
  std::string out = command != nullptr ? command->about : program.about;
  out += "\n\nUsage: " + usage_line(program_name, command) + "\n";

  if (command == nullptr) {
    std::vector<Row> rows;
    for (const auto& sub : program.commands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back(help_command().name, help_command().about);
    append_section(out, "Commands", rows);
  } else if (command->positional) {
    append_section(out, "Arguments",
                   {{positional_display(*command->positional), command->positional->help}});
  }

  std::vector<Row> rows;
  if (command != nullptr) {
    for (const auto& option : command->options) rows.push_back(option_row(option));
  }
  for (const auto& option : program.global_options) rows.push_back(option_row(option));
  // This row is added unconditionally, so the Options section is never empty.
  rows.emplace_back("-h, --help", "Print help");
  if (command == nullptr) rows.emplace_back("-V, --version", "Print version");
  append_section(out, "Options", rows);
  return out;
}

Exit usage_error(std::string_view program_name, const Command* command, std::string_view message) {
  std::string text = "error: ";
  text += message;
  text += "\n\nUsage: " + usage_line(program_name, command) +
          "\n\nFor more information, try '--help'.\n";
  return Exit{Stream::kErr, 2, std::move(text)};
}

Exit usage_error(const Program& program, const Matches& matches, std::string_view message) {
  // An error raised before a command was matched falls back to the program-wide usage line.
  const Command* command = matches.command ? find_command(program, *matches.command) : nullptr;
  return usage_error(matches.program_name, command, message);
}

}  // namespace args
