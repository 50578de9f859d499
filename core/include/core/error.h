#pragma once

#include <expected>
#include <string>
#include <vector>

// What kind of failure an error is, for callers that answer differently:
// `unavailable` means something needed (a database) could not be reached and
// the same request may succeed later; `storage_full` means there was no room
// to keep what was asked to be kept. The kind never changes the printed form.
enum class ErrorKind { failure, unavailable, storage_full };

// A failure travelling up to the entry: its own message, then the messages of
// the lower errors it was built over, outermost first.
struct Error {
  std::string message;
  std::vector<std::string> causes;
  ErrorKind kind = ErrorKind::failure;

  bool operator==(const Error&) const = default;
};

// The result of every fallible operation: a value or the Error that stopped it.
template <class T>
using Result = std::expected<T, Error>;

// A plain error with no cause.
Error make_error(std::string message, ErrorKind kind = ErrorKind::failure);

// Puts a context message over a lower error; the lower error's message and
// causes become this error's causes, and its kind stays.
Error with_context(std::string message, Error lower);

// Wraps an error into the unexpected branch of a Result.
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(make_error(std::move(message)));
}

// The report the entry writes to standard error, final line feed included.
std::string format_report(const Error& error);
