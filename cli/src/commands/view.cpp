#include "commands/view.h"

namespace commands::view {

Result<void> execute(Args, std::string_view) {
  return fail("The 'view' command is not available yet");
}

}  // namespace commands::view
