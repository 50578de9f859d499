#pragma once

// Checking a property inside a fuzz target. A property that does not hold
// aborts, so that libFuzzer keeps the input as a crash; the message names the
// property and shows the text involved with unprintable bytes escaped.

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "core/ascii.h"

namespace fuzz {

// `text` with bytes outside printable ASCII, and the backslash, as \xNN.
inline std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += ascii::kLowerHex[byte >> 4];
      out += ascii::kLowerHex[byte & 0xF];
    }
  }
  return out;
}

// Aborts with `property` and `detail` unless `holds`.
inline void require(bool holds, std::string_view property, std::string_view detail = {},
                    std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: property failed: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    const std::string shown = escaped(detail);
    std::fprintf(stderr, "  %s\n", shown.c_str());
  }
  std::abort();
}

}  // namespace fuzz
