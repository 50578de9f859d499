#pragma once

#include <string_view>

#include "core/error.h"
#include "links/note_link.h"

namespace commands {

// Reads a note-ID-or-URL argument of view or delete: a link that does not
// parse becomes "Invalid URL format" over the parser's message.
Result<note_link::NoteRef> read_note_argument(std::string_view argument);

}  // namespace commands
