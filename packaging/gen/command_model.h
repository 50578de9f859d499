#pragma once

#include <optional>
#include <string>
#include <vector>

#include "args/args.h"
#include "cli/cli.h"

// A command line as the manual and the completion scripts see it:
// the definition's options plus the flags the parser adds by itself, each
// with what a shell may offer as its value.
namespace gen {

// One option; `value_name` is empty for a flag that takes no value.
struct ModelOption {
  char short_name = '\0';
  std::string long_name;
  std::string value_name;
  std::string help;
  std::optional<std::string> default_value;
  bool required = false;
  ValueHint hint;
};

// One subcommand, the built-in `help` included.
struct ModelCommand {
  std::string name;
  std::string about;
  std::vector<ModelOption> options;  // its own, then the global ones, then --help
  std::optional<args::Positional> positional;
  // What a shell offers for the positional: the names of other commands for
  // `help`, nothing when it is free text.
  std::vector<std::string> positional_words = {};
};

// The whole program.
struct Model {
  std::string name;
  std::string about;
  std::vector<ModelOption> global_options;  // --server, --help, --version
  std::vector<ModelCommand> commands;
};

// Builds the model of `program`, taking value hints from `value_hint`.
Model model_of(const args::Program& program);

// The service's command line: its options, and `admin` as its one command,
// whose positional is the admin command's name. A completion offers admin's
// --db and the options of every admin command after "admin".
Model server_model_of(const args::Program& serve, const args::Program& admin);

// "-f, --file" or "--server": how an option's names are written in help.
std::string option_names(const ModelOption& option);

}  // namespace gen
