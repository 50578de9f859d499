#pragma once

#include <string>
#include <string_view>

#include "command_model.h"
#include "core/error.h"

namespace gen {

// The client's manual: `page` is the hand-written roff source with these
// placeholders, which the command-line definition fills in:
//   @VERSION@, @DATE@         inline
//   @SYNOPSIS@                one usage line per command
//   @COMMANDS@                the commands with their one-line descriptions
//   @GLOBAL_OPTIONS@          the options every command takes
//   @COMMAND name@            the usage, arguments and options of one command
// Every command must have its @COMMAND name@ line, exactly once, so a new
// command cannot go undocumented.
Result<std::string> client_man_page(const Model& model, std::string_view page,
                                    std::string_view version, std::string_view date);

}  // namespace gen
