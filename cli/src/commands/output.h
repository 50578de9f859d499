#pragma once

#include <string_view>

#include "core/error.h"

namespace commands {

// Writes a command's result to standard output; a result that cannot be
// written is a failure of the command, not a silent success.
Result<void> print_result(std::string_view text);

}  // namespace commands
