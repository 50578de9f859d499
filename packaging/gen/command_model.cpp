/*
 * Flattens parsed command-line definitions into the Model that the manual and completion
 * generators read. model_of handles a program with subcommands, while server_model_of folds a
 * separate admin program into a single `admin` command. Both convert options through
 * from_definition and append the parser's own flags by hand, because the definitions do not list
 * them.
 */
#include "command_model.h"

#include <algorithm>

namespace gen {

namespace {

// The initializers are positional, so they must follow the field order of ModelOption.
ModelOption from_definition(const args::Option& option, ValueHint hint = {}) {
  return ModelOption{option.short_name,    option.long_name, option.value_name, option.help,
                     option.default_value, option.required,  std::move(hint)};
}

// The flags the parser answers by itself; its help text lists them last.
const ModelOption kHelp{'h', "help", "", "Print help", std::nullopt, false, {}};
const ModelOption kVersion{'V', "version", "", "Print version", std::nullopt, false, {}};

}  // namespace

Model model_of(const args::Program& program) {
  Model model{program.name, program.about, {}, {}};
  // Kept apart from model.global_options, which also gains --help and --version; each command
  // takes these plus --help alone.
  std::vector<ModelOption> globals;
  for (const args::Option& option : program.global_options) {
    // An empty command name asks for the hint of a global option.
    globals.push_back(from_definition(option, value_hint("", option.id)));
  }
  model.global_options = globals;
  model.global_options.push_back(kHelp);
  model.global_options.push_back(kVersion);

  std::vector<const args::Command*> commands;
  for (const args::Command& command : program.commands) commands.push_back(&command);
  // `help` must be pushed last, as the loop at the end reaches it through back().
  commands.push_back(&args::help_command());
  for (const args::Command* command : commands) {
    ModelCommand entry{command->name, command->about, {}, command->positional};
    for (const args::Option& option : command->options) {
      entry.options.push_back(from_definition(option, value_hint(command->name, option.id)));
    }
    entry.options.insert(entry.options.end(), globals.begin(), globals.end());
    entry.options.push_back(kHelp);
    model.commands.push_back(std::move(entry));
  }
  // `help` names any command, itself included.
  for (const ModelCommand& command : model.commands) {
    // Only the word list inside the last command grows, not `commands` itself, so the loop's
    // iterators stay valid.
    model.commands.back().positional_words.push_back(command.name);
  }
  return model;
}

// Every admin command's options land in one list, so a completion offers them after `admin`
// whichever admin command is typed.
Model server_model_of(const args::Program& serve, const args::Program& admin) {
  // What a shell offers for a value: files, a fixed set, or nothing.
  const auto hint = [](const args::Option& option) {
    // Matched against the option's id, not its long name.
    static const std::vector<std::string> kFiles = {"db", "tls-cert", "tls-key", "from", "to"};
    ValueHint out;
    out.file = std::ranges::find(kFiles, option.id) != kFiles.end();
    if (option.id == "log-format") out.values = {"text", "json"};
    return out;
  };
  Model model{"quorrel-server", serve.about, {}, {}};
  for (const args::Option& option : serve.global_options) {
    model.global_options.push_back(from_definition(option, hint(option)));
  }
  model.global_options.push_back(kHelp);
  model.global_options.push_back(kVersion);

  ModelCommand entry{"admin", admin.about, {}, args::Positional{"command", "COMMAND", "", true}};
  // Drops an option whose long name is already listed, so the first one's help and hint win. If
  // two admin commands both define --db, one entry remains. Admin's global options are added first
  // and therefore take precedence over those of its commands.
  const auto add = [&](const args::Option& option) {
    for (const ModelOption& known : entry.options) {
      if (known.long_name == option.long_name) return;
    }
    entry.options.push_back(from_definition(option, hint(option)));
  };
  for (const args::Option& option : admin.global_options) add(option);
  for (const args::Command& command : admin.commands) {
    for (const args::Option& option : command.options) add(option);
    entry.positional_words.push_back(command.name);
  }
  // The built-in `help` is not among admin.commands, so its name is added separately.
  entry.positional_words.push_back(args::help_command().name);
  entry.options.push_back(kHelp);
  entry.options.push_back(kVersion);  // `admin --version`, before an admin command
  model.commands.push_back(std::move(entry));
  return model;
}

std::string option_names(const ModelOption& option) {
  std::string names;
  // '\0' marks an option without a short name, which leaves only the long form.
  if (option.short_name != '\0') names = std::string("-") + option.short_name + ", ";
  return names + "--" + option.long_name;
}

}  // namespace gen
