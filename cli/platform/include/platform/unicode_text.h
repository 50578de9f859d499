#pragma once

#include <string>
#include <string_view>

namespace unicode_text {

// `text` (UTF-8) without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// True when nothing but Unicode White_Space is in `text`.
inline bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// Full Unicode lower-casing of UTF-8 text, independent of any locale.
std::string to_lower(std::string_view text);

}  // namespace unicode_text
