#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/context.h"
#include "core/error.h"

namespace commands::delete_ {

// The values of `quorrel delete`, as the command line gives them.
struct Args {
  std::string id;
  std::optional<std::string> token;
};

// Deletes a note on `server` with its deletion token.
Result<void> execute(const Context& context, Args args, std::string_view server);

}  // namespace commands::delete_
