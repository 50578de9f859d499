#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/args.h"
#include "commands/contact.h"
#include "commands/create.h"
#include "commands/delete.h"
#include "commands/report.h"
#include "commands/view.h"
#include "core/error.h"

// The chosen subcommand with its values: one alternative per subcommand, in
// the order the help lists them.
struct CliCommand
    : std::variant<commands::create::Args, commands::view::Args, commands::report::Args,
                   commands::delete_::Args, commands::contact::Args> {
  using Create = commands::create::Args;
  using View = commands::view::Args;
  using Report = commands::report::Args;
  using Delete = commands::delete_::Args;
  using Contact = commands::contact::Args;
  using variant::variant;
};

// The parsed command line of one run.
struct Cli {
  CliCommand command;
  std::string server;  // as typed after --server, or the built-in default
};

// The program's command-line definition: its commands, options, help texts and defaults.
args::Program command_line();

// What a shell may offer as the value of an option: a fixed set of values,
// file names, or nothing in particular. Read by the completion generator;
// parsing never consults it.
struct ValueHint {
  std::vector<std::string> values;
  bool file = false;
};

// The hint for the option with id `option_id` of subcommand `command`.
ValueHint value_hint(std::string_view command, std::string_view option_id);

// Takes the typed values out of a parse. A value the grammar guarantees but
// the parse lacks ends the run as a usage error naming it.
std::variant<Cli, args::Exit> to_cli(const args::Program& program, const args::Matches& matches);

// Parses the process arguments, argv[0] included, into a Cli, or the exit
// (help, version or usage error) the parser decided on.
std::variant<Cli, args::Exit> parse_cli(std::span<const std::string> argv);

// Runs the chosen command in `context` with the server value and returns its
// result unchanged.
Result<void> dispatch(Cli cli, const commands::Context& context);

// The error report as the entry writes it: anything in it that could steer
// the terminal (a service's message may hold escape sequences) made visible.
std::string report_text(const Error& error);
