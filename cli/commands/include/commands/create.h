#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/context.h"
#include "core/error.h"

namespace commands::create {

// The values of `quorrel create`, as the command line gives them.
struct Args {
  std::optional<std::string> content;
  std::optional<std::string> file;
  std::string content_type;
  std::optional<std::uint32_t> expires;
  std::optional<std::int32_t> max_views;
  std::optional<std::string> password;
  std::string output;
};

// Seals the content, uploads it to `server` and prints the note's links.
Result<void> execute(const Context& context, Args args, std::string_view server);

}  // namespace commands::create
