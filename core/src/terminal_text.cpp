#include "core/terminal_text.h"

#include <cstdint>

#include "core/ascii.h"

namespace terminal_text {

namespace {

// The code point of the control at the start of `text` and the bytes it
// takes, or a length of 0 when `text` does not start with one. Line feed and
// tab count only when `with_layout` is set.
struct Control {
  std::uint32_t code_point = 0;
  std::size_t length = 0;
};

Control control_at(std::string_view text, bool with_layout) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x20 || first == 0x7F) {
    if (!with_layout && (first == '\n' || first == '\t')) return {};
    return {first, 1};
  }
  // C1 controls: U+0080 to U+009F, encoded C2 80 to C2 9F.
  if (first == 0xC2 && text.size() >= 2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    return {byte(1), 2};
  }
  // U+202A to U+202E (embeddings, pop, overrides): E2 80 AA to E2 80 AE;
  // U+2066 to U+2069 (isolates): E2 81 A6 to E2 81 A9.
  if (first == 0xE2 && text.size() >= 3) {
    const unsigned char second = byte(1), third = byte(2);
    if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
        (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
      return {0x2000u + (second == 0x80 ? 0u : 0x40u) + (third & 0x3Fu), 3};
    }
  }
  return {};
}

// `text` cut at a character boundary at or before `max_bytes`.
std::string_view cut(std::string_view text, std::size_t max_bytes) {
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string escape_controls(std::string_view text, Style style) {
  const bool shortened = text.size() > style.max_bytes;
  if (shortened) text = cut(text, style.max_bytes);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Control control = control_at(text, style.escape_layout);
    if (control.length == 0) {
      const char c = text.front();
      if (style.escape_quotes && (c == '"' || c == '\\')) out += '\\';
      out += c;
      text.remove_prefix(1);
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      out += ascii::kLowerHex[(control.code_point >> shift) & 0xF];
    }
    text.remove_prefix(control.length);
  }
  if (shortened) out += "...";
  return out;
}

bool has_controls(std::string_view text) {
  for (; !text.empty(); text.remove_prefix(1)) {
    if (control_at(text, true).length != 0) return true;
  }
  return false;
}

}  // namespace terminal_text
