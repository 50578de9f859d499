#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"
#include "core/error.h"

namespace commands::report {

// The values of `quorrel report`, as the command line gives them.
struct Args {
  std::vector<std::string> note_ids;
  std::string reason;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<std::string> password;
};

// Files an abuse report about one or more notes with `server`.
Result<void> execute(const Context& context, Args args, std::string_view server);

}  // namespace commands::report
