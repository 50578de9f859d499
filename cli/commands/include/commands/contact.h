#pragma once

#include <string>
#include <string_view>

#include "commands/context.h"
#include "core/error.h"

namespace commands::contact {

// The values of `quorrel contact`, as the command line gives them.
struct Args {
  std::string name;
  std::string email;
  std::string subject;
  std::string message;
};

// Sends one message through the service's contact form.
Result<void> execute(const Context& context, Args args, std::string_view server);

}  // namespace commands::contact
