#pragma once

#include <string>
#include <string_view>

#include "args/args.h"

// The texts the argument parser writes: help, usage lines and usage errors.
// `command` is the subcommand they are about, or null for the top level.
namespace args {

// How errors name an option: "--file <FILE>".
std::string option_display(const Option& option);

// How usage lines and errors name a positional: "<ID>", "[CONTENT]", "[NOTE_IDS]...".
std::string positional_display(const Positional& positional);

// The usage line, without its "Usage: " heading.
std::string usage_line(const Program& program, std::string_view program_name,
                       const Command* command);

// The full help text, ending with a line feed.
std::string help_text(const Program& program, std::string_view program_name,
                      const Command* command);

// A usage error: "error: " and `message`, the usage line of `command` and a
// hint to ask for help; status 2 on standard error.
Exit usage_error(const Program& program, std::string_view program_name, const Command* command,
                 std::string_view message);

// The same, for the command `matches` chose (the top level when it chose none
// or one `program` does not define).
Exit usage_error(const Program& program, const Matches& matches, std::string_view message);

}  // namespace args
