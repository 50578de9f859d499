/*
 * Writes through the descriptor itself, so text buffered in stdio is not flushed first.
 */
#include "commands/output.h"

#include <unistd.h>

#include "platform/files.h"

namespace commands {

Result<void> print_result(std::string_view text) {
  auto written = files::write_all(STDOUT_FILENO, text);
  // The lower error is moved in and becomes a cause under this message.
  if (!written) return fail(with_context("Failed to write to stdout", std::move(written.error())));
  return {};
}

}  // namespace commands
