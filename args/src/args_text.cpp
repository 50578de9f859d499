/*
 * Builds the text for help pages, usage lines and usage errors, and returns it as strings or an
 * Exit value instead of printing it. help_text puts the description and the usage line first, then
 * adds tables: option_row turns an option into a name and a description, and append_section aligns
 * such rows, calling append_wrapped when a width is set. Help and errors both take their usage
 * from usage_line, so the two agree. A null command stands for the program's top level wherever
 * one is accepted.
 */
#include "args/args_text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace args {

namespace {

// One line of a help section: the name column and its description.
using Row = std::pair<std::string, std::string>;

// Appends `text` broken at spaces into lines of at most `room` columns, each
// line after the first indented by `indent` columns.
void append_wrapped(std::string& out, std::string_view text, std::size_t indent, std::size_t room) {
  // Columns used on the current line, not counting the indent. With room 10, "aaaa bbbb cc"
  // reaches 4, then 4 + 1 + 4 = 9; "cc" would need 12, so it starts a new line.
  std::size_t line = 0;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // A word longer than the room still gets printed whole on its own line. Without the line > 0
    // test, an empty line would come before it when it opens the text.
    if (line > 0 && line + 1 + word.size() > room) {
      out += '\n';
      out.append(indent, ' ');
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
  }
}

// Appends a help section with its descriptions aligned in one column. With a
// `help_width`, a name too long for the column puts its description on the
// next line, and descriptions are wrapped to fit.
void append_section(std::string& out, std::string_view heading, const std::vector<Row>& rows,
                    std::size_t help_width = 0) {
  constexpr std::size_t kWidestColumn = 24;
  std::size_t width = 0;
  for (const auto& [name, description] : rows) {
    // Names over the limit don't count when wrapping, so one long name can't push every
    // description to the right. Unwrapped output has no such limit and fits the longest name.
    if (help_width == 0 || name.size() <= kWidestColumn) width = std::max(width, name.size());
  }
  const std::size_t column = 2 + width + 2;
  out += '\n';
  out += heading;
  out += ":\n";
  for (const auto& [name, description] : rows) {
    out += "  " + name;
    if (help_width == 0) {
      // Here width is the maximum over all names, so this unsigned subtraction can't wrap around.
      out.append(width - name.size() + 2, ' ');
      out += description + '\n';
      continue;
    }
    if (name.size() > width) {
      out += '\n';
      out.append(column, ' ');
    } else {
      out.append(width - name.size() + 2, ' ');
    }
    // When the column takes up the whole width, a room of 1 puts each word on its own line;
    // subtracting would wrap around to a huge room.
    append_wrapped(out, description, column, help_width > column ? help_width - column : 1);
    out += '\n';
  }
}

Row option_row(const Option& option) {
  // Four spaces take the place of "-f, " so that long names line up whether or not a short one
  // exists.
  std::string name =
      option.short_name != '\0' ? std::string{'-', option.short_name} + ", " : "    ";
  name += "--" + option.long_name;
  if (!option.flag) name += " <" + option.value_name + ">";
  std::string description = option.help;
  // The default becomes part of the description, so it is wrapped along with it.
  if (option.default_value) description += " [default: " + *option.default_value + "]";
  return {std::move(name), std::move(description)};
}

}  // namespace

std::string option_display(const Option& option) {
  const std::string name =
      option.long_name.empty() ? std::string{'-', option.short_name} : "--" + option.long_name;
  return option.flag ? name : name + " <" + option.value_name + ">";
}

std::string positional_display(const Positional& positional) {
  std::string out =
      positional.required ? "<" + positional.value_name + ">" : "[" + positional.value_name + "]";
  if (positional.multiple) out += "...";
  return out;
}

std::string usage_line(const Program& program, std::string_view program_name,
                       const Command* command) {
  std::string out{program_name};
  if (command == nullptr) {
    if (program.commands.empty()) return out + " [OPTIONS]";
    return out + (program.command_required ? " [OPTIONS] <COMMAND>" : " [OPTIONS] [COMMAND]");
  }
  out += " " + command->name + " [OPTIONS]";
  for (const auto& option : command->options) {
    // Optional options are covered by [OPTIONS]; only required ones are spelled out.
    if (option.required) out += " " + option_display(option);
  }
  if (command->positional) out += " " + positional_display(*command->positional);
  return out;
}

std::string help_text(const Program& program, std::string_view program_name,
                      const Command* command) {
  std::string out;
  const std::string& about = command != nullptr ? command->about : program.about;
  if (program.help_width == 0) {
    out = about;
  } else {
    append_wrapped(out, about, 0, program.help_width);
  }
  out += "\n\nUsage: " + usage_line(program, program_name, command) + "\n";

  if (command == nullptr && !program.commands.empty()) {
    std::vector<Row> rows;
    for (const auto& sub : program.commands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back(help_command().name, help_command().about);
    append_section(out, "Commands", rows, program.help_width);
  } else if (command != nullptr && command->positional) {
    append_section(out, "Arguments",
                   {{positional_display(*command->positional), command->positional->help}},
                   program.help_width);
  }

  std::vector<Row> rows;
  if (command != nullptr) {
    for (const auto& option : command->options) rows.push_back(option_row(option));
  }
  for (const auto& option : program.global_options) rows.push_back(option_row(option));
  rows.emplace_back("-h, --help", "Print help");
  if (command == nullptr) rows.emplace_back("-V, --version", "Print version");
  append_section(out, "Options", rows, program.help_width);
  // Appended as it stands: not wrapped to help_width, and no newline is added after it.
  if (command == nullptr && !program.after_help.empty()) out += "\n" + program.after_help;
  return out;
}

Exit usage_error(const Program& program, std::string_view program_name, const Command* command,
                 std::string_view message) {
  std::string text = "error: ";
  text += message;
  text += "\n\nUsage: " + usage_line(program, program_name, command) +
          "\n\nFor more information, try '--help'.\n";
  return Exit{Stream::kErr, 2, std::move(text)};
}

Exit usage_error(const Program& program, const Matches& matches, std::string_view message) {
  // A null result, as when no command was matched, makes the usage line the top level's.
  const Command* command = matches.command ? find_command(program, *matches.command) : nullptr;
  return usage_error(program, matches.program_name, command, message);
}

}  // namespace args
