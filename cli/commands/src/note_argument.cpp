/*
 * Parses a note argument; only the invalid_url kind gains an outer context, and other failures
 * keep the parser's message alone.
 */
#include "note_argument.h"

namespace commands {

Result<note_link::NoteRef> read_note_argument(std::string_view argument) {
  auto ref = note_link::parse_note_ref(argument);
  if (ref) return std::move(*ref);
  if (ref.error().kind == note_link::NoteRefFailure::invalid_url) {
    return fail(with_context("Invalid URL format", make_error(std::move(ref.error().message))));
  }
  return fail(std::move(ref.error().message));
}

}  // namespace commands
