/*
 * Always returns an error; the namespace is `delete_` because `delete` is a keyword.
 */
#include "commands/delete.h"

namespace commands::delete_ {

Result<void> execute(Args, std::string_view) {
  return fail("The 'delete' command is not available yet");
}

}  // namespace commands::delete_
