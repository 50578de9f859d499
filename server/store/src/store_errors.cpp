/*
 * Builds the store's errors; a stored type is escaped and cut to a bounded length before it enters
 * a message.
 */
#include "store/store_errors.h"

#include "core/terminal_text.h"

namespace server {

Error unavailable_error(std::string detail) {
  return make_error("database unavailable: " + std::move(detail), ErrorKind::unavailable);
}

Error stored_type_error(std::string_view stored) {
  return make_error("database: a note's stored content type is unknown: '" +
                    terminal_text::escape_controls(stored, {.max_bytes = 64}) + "'");
}

}  // namespace server
