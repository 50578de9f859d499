/*
 * Fails on every call with a fixed message, ignoring both arguments.
 */
#include "commands/contact.h"

namespace commands::contact {

Result<void> execute(Args, std::string_view) {
  return fail("The 'contact' command is not available yet");
}

}  // namespace commands::contact
