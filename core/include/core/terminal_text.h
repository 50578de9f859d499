#pragma once

// Text from outside (a service's answer, a stranger's report) on its way to
// someone's terminal. Every character that could steer a terminal is shown
// as "\u00XX" (or "\u20XX"): C0 controls other than line feed and tab, DEL,
// C1 controls, and the bidirectional embedding, override and isolate
// characters. Any other text is unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace terminal_text {

// Further choices for diagnostics that quote a value inside other text.
struct Style {
  bool escape_layout = false;  // line feed and tab are escaped too
  bool escape_quotes = false;  // '"' and '\' get a backslash before them
  // Longer text is cut at a character boundary at or before this many bytes
  // and ends with "...".
  std::size_t max_bytes = std::string_view::npos;
};

// `text` with its controls escaped as the header says.
std::string escape_controls(std::string_view text, Style style = {});

// True when `text` holds any of the characters escape_controls escapes, or a
// line feed or tab.
bool has_controls(std::string_view text);

}  // namespace terminal_text
