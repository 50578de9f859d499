#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/context.h"
#include "core/error.h"

namespace commands::view {

// The values of `quorrel view`, as the command line gives them.
struct Args {
  std::string id;
  std::optional<std::string> password;
  std::optional<std::string> output;
};

// Fetches a note from `server`, opens it and writes its text out.
Result<void> execute(const Context& context, Args args, std::string_view server);

}  // namespace commands::view
