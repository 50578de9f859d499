/*
 * Renders a command-line Model into a hand-written roff page by replacing its placeholders.
 * client_man_page passes fill_template a callback that turns a placeholder's key into roff text or
 * an error, using the helpers above it for usage lines, option lists and command sections. The
 * callback counts the sections it expands, and a check after the fill uses those counts to reject
 * a page that leaves a command out.
 */
#include "client_man.h"

#include <map>

#include "args/args_text.h"
#include "roff.h"

namespace gen {

namespace {

// ".TP" entries for a list of options.
std::string option_list(const std::vector<ModelOption>& options) {
  std::string out;
  for (const ModelOption& option : options) {
    out += ".TP\n" + roff_option(option_names(option), option.value_name) + "\n";
    // The suffixes join the plain help text before escaping, so a default value is escaped along
    // with the rest.
    std::string help = option.help;
    if (option.required) help += " (required)";
    if (option.default_value) help += " [default: " + *option.default_value + "]";
    out += roff_escape(help) + "\n";
  }
  return out;
}

// "quorrel [--server SERVER] create [OPTIONS] [CONTENT]" in roff.
std::string usage(const Model& model, const ModelCommand& command) {
  std::string out =
      "\\fB" + roff_escape(model.name) + "\\fR " + roff_escape(command.name) + " [\\fIOPTIONS\\fR]";
  if (command.positional) {
    out += " " + roff_escape(args::positional_display(*command.positional));
  }
  return out;
}

std::string command_section(const Model& model, const ModelCommand& command) {
  // The full stop after the description is added here, so `about` must not end with one.
  std::string out = ".SS " + roff_escape(command.name) + "\n" + roff_escape(command.about) +
                    ".\n.PP\n" + usage(model, command) + "\n";
  if (command.positional) {
    out += ".TP\n\\fI" + roff_escape(command.positional->value_name) + "\\fR\n" +
           roff_escape(command.positional->help) + "\n";
  }
  return out + option_list(command.options);
}

}  // namespace

Result<std::string> client_man_page(const Model& model, std::string_view page,
                                    std::string_view version, std::string_view date) {
  std::map<std::string, int, std::less<>> filled;
  for (const ModelCommand& command : model.commands) filled[command.name] = 0;

  auto expand = [&](std::string_view key) -> Result<std::string> {
    if (key == "VERSION") return std::string(version);
    if (key == "DATE") return std::string(date);
    if (key == "GLOBAL_OPTIONS") return option_list(model.global_options);
    if (key == "SYNOPSIS") {
      std::string out;
      for (const ModelCommand& command : model.commands) {
        // The .br goes before each usage line except the first; without it roff would fill the
        // lines into one paragraph.
        out += (out.empty() ? "" : ".br\n") + usage(model, command) + "\n";
      }
      return out;
    }
    if (key == "COMMANDS") {
      std::string out;
      for (const ModelCommand& command : model.commands) {
        out +=
            ".TP\n\\fB" + roff_escape(command.name) + "\\fR\n" + roff_escape(command.about) + "\n";
      }
      return out;
    }
    if (key.starts_with("COMMAND ")) {
      // Skips the eight characters of "COMMAND ", so "COMMAND view" leaves "view".
      const std::string_view name = key.substr(8);
      for (const ModelCommand& command : model.commands) {
        if (command.name != name) continue;
        // The first use reads 0 and passes; a second reads 1 and fails.
        if (filled[command.name]++ > 0) {
          return fail("the page has @COMMAND " + command.name + "@ twice");
        }
        return command_section(model, command);
      }
      return fail("the page names a command the program lacks: " + std::string(name));
    }
    return fail("unknown placeholder @" + std::string(key) + "@");
  };
  auto filled_page = fill_template(page, expand);
  if (!filled_page) return filled_page;
  // Runs after the fill because only expansion raises the counts. The first command still at zero,
  // in model order, is the one reported.
  for (const ModelCommand& command : model.commands) {
    if (filled[command.name] == 0) {
      return fail("the page has no @COMMAND " + command.name + "@ section");
    }
  }
  return filled_page;
}

}  // namespace gen
