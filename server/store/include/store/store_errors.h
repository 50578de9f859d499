#pragma once

// Errors a backend gives when the database itself is the problem, marked with
// a kind so that callers choose their answer without reading message text.

#include <string>
#include <string_view>

#include "core/error.h"

namespace server {

// The database could not be reached (rather than that it refused or failed
// the operation): the request may succeed later. Over `detail`.
Error unavailable_error(std::string detail);

// A stored content type that is neither known one: the row was written by
// something else, and is not shown as if it were Markdown.
Error stored_type_error(std::string_view stored);

// A view its gate refused (ServingStore::ViewGate): nothing was counted, and
// it may go on later.
inline Error view_refused() {
  return make_error("no room for the view's answer now", ErrorKind::unavailable);
}

// Whether `error` says the database could not be reached.
inline bool is_unavailable(const Error& error) {
  return error.kind == ErrorKind::unavailable;
}

}  // namespace server
