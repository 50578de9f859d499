/*
 * Delivers results through the context's writer and detects a closed standard output beforehand,
 * with one outer message for both failures.
 */
#include "output.h"

#include <cerrno>

#include "core/os_error.h"

namespace commands {

namespace {

Error stdout_failure(Error cause) {
  return with_context("Failed to write to stdout", std::move(cause));
}

}  // namespace

Result<void> print_result(const Context& context, std::string_view text) {
  auto written = context.write_stdout(text);
  if (!written) return fail(stdout_failure(std::move(written.error())));
  return {};
}

Result<void> require_stdout(const Context& context) {
  if (context.stdout_open) return {};
  // EBADF is what a write to a closed descriptor gives.
  return fail(stdout_failure(make_error(os_error_with_number(EBADF))));
}

}  // namespace commands
