/*
 * Ends every call in one constant error, whatever the arguments hold.
 */
#include "commands/report.h"

namespace commands::report {

Result<void> execute(Args, std::string_view) {
  return fail("The 'report' command is not available yet");
}

}  // namespace commands::report
