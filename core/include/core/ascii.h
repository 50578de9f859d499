#pragma once

// Small ASCII helpers for protocol text (URLs, headers, hex escapes), where
// case and digits are ASCII's whatever the locale.

#include <span>
#include <string>
#include <string_view>

namespace ascii {

inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// The value of hex digit `c` (either case), or -1 when it is none.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `bytes` as hex digits in lower case, two a byte.
inline std::string to_lower_hex(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text += kLowerHex[byte >> 4];
    text += kLowerHex[byte & 0xF];
  }
  return text;
}

constexpr bool is_hex_digit(char c) {
  return hex_value(c) >= 0;
}

// `c` with A-Z lowered; every other byte as it is.
constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal but for the case of ASCII letters.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

}  // namespace ascii
