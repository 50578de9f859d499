/*
 * Builds the roff for a service manual from two command-line definitions and hands it to
 * fill_template through an expander. Since fill_template inserts text as it stands, the escaping
 * of names, help and defaults happens here, while the roff requests around them are written
 * literally. The synopsis and the option section share command_usage, so a subcommand reads the
 * same in both.
 */
#include "server_man.h"

#include "args/args_text.h"
#include "roff.h"

namespace gen {

namespace {

// One ".TP" entry per option, with its default.
std::string option_list(const std::vector<args::Option>& options) {
  std::string out;
  for (const args::Option& option : options) {
    std::string names;
    // The ", " must match the separator at which roff_option splits names into separate bold runs.
    if (option.short_name != '\0') names = std::string("-") + option.short_name + ", ";
    names += "--" + option.long_name;
    out += ".TP\n" + roff_option(names, option.flag ? "" : option.value_name) + "\n";
    std::string help = option.help;
    if (option.required) help += " (required)";
    // Joined to the help before escaping, so a default holding a backslash or an option-like word
    // is escaped too.
    if (option.default_value) help += " [default: " + *option.default_value + "]";
    out += roff_escape(help) + "\n";
  }
  return out;
}

// "quorrel-server admin takedown --reason TEXT NOTE_IDS...": the program and
// command names and option names bold, values italic.
std::string command_usage(const args::Command& command) {
  // This prefix, --db included, is fixed text that is already escaped; only what follows comes
  // from the definition, so a renamed --db must be changed here as well.
  std::string out = "\\fBquorrel\\-server\\fR \\fBadmin\\fR [\\fB\\-\\-db\\fR \\fIDB\\fR] \\fB" +
                    roff_escape(command.name) + "\\fR";
  for (const args::Option& option : command.options) {
    // Optional options are left out of the usage line and appear only in the command's own list.
    if (option.required) out += " " + roff_option("--" + option.long_name, option.value_name);
  }
  if (command.positional) out += " " + roff_escape(args::positional_display(*command.positional));
  return out;
}

}  // namespace

Result<std::string> server_man_page(const args::Program& serve, const args::Program& admin,
                                    std::string_view page, std::string_view version,
                                    std::string_view date) {
  // Captures by reference, which holds because fill_template uses the expander only during the
  // call below.
  auto expand = [&](std::string_view key) -> Result<std::string> {
    if (key == "VERSION") return std::string(version);
    if (key == "DATE") return std::string(date);
    if (key == "SYNOPSIS") {
      std::string out = "\\fBquorrel\\-server\\fR [\\fIOPTIONS\\fR]\n";
      for (const args::Command& command : admin.commands) {
        out += ".br\n" + command_usage(command) + "\n";
      }
      return out;
    }
    if (key == "OPTIONS") {
      // The parser's own flags, as --help lists them.
      std::string out = option_list(serve.global_options) + ".TP\n" +
                        roff_option("-h, --help", "") + "\nPrint help\n.TP\n" +
                        roff_option("-V, --version", "") + "\nPrint version\n";
      out +=
          ".SS Moderation\n" + roff_escape(admin.about) + "\n" + option_list(admin.global_options);
      for (const args::Command& command : admin.commands) {
        // The full stop is added here, so a command's about text should come without one: "open
        // reports" becomes "open reports.".
        out += ".TP\n" + command_usage(command) + "\n" + roff_escape(command.about) + ".\n";
        for (const args::Option& option : command.options) {
          // .RS and .RE indent the option beneath its command. Each option is passed as a list of
          // one, and so gets its own pair.
          out += ".RS\n" + option_list({option}) + ".RE\n";
        }
      }
      return out;
    }
    // A misspelt placeholder stops the page instead of staying in the printed manual.
    return fail("unknown placeholder @" + std::string(key) + "@");
  };
  return fill_template(page, expand);
}

}  // namespace gen
