#pragma once

#include <string_view>

#include "commands/context.h"
#include "core/error.h"

namespace commands {

// Writes a command's result to standard output; a result that cannot be
// written is a failure of the command, not a silent success.
Result<void> print_result(const Context& context, std::string_view text);

// Fails as a write to standard output would when descriptor 1 was closed at
// start; commands whose result is a secret call it before sending anything.
Result<void> require_stdout(const Context& context);

}  // namespace commands
