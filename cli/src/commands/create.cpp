/*
 * Answers any call with the same error; neither parameter is read.
 */
#include "commands/create.h"

namespace commands::create {

Result<void> execute(Args, std::string_view) {
  return fail("The 'create' command is not available yet");
}

}  // namespace commands::create
