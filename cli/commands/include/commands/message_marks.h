#pragma once

// The marks that begin the commands' notices, warnings and confirmations.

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

}  // namespace commands
