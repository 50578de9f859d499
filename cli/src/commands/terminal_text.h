#pragma once

#include <string>
#include <string_view>

namespace commands {

// Starts the notices and warnings of view and report: U+26A0 U+FE0F and two spaces.
inline constexpr std::string_view kWarningSign = "\xE2\x9A\xA0\xEF\xB8\x8F  ";

// Starts the confirmation lines of view and report: U+2713 and a space.
inline constexpr std::string_view kCheckMark = "\xE2\x9C\x93 ";

// The notice printed when --password overrides the password in a link.
inline constexpr std::string_view kPasswordFlagNotice =
    "\xE2\x9A\xA0\xEF\xB8\x8F  Note: Using password from --password flag, ignoring URL fragment "
    "password";

// `text` with every character that could steer a terminal shown as "\u00XX"
// (or "\u20XX"): C0 controls other than line feed and tab, DEL, C1 controls
// and the bidirectional embedding, override and isolate characters. Service
// answers reach the terminal only through this; any other text is unchanged.
std::string escape_controls(std::string_view text);

// True when `text` holds any of the characters escape_controls escapes, or a
// line feed or tab.
bool has_controls(std::string_view text);

}  // namespace commands
