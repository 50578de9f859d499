/*
 * Turns each "%" followed by two hex digits into the byte they spell and copies everything else
 * unchanged.
 */
#include "core/percent_decoding.h"

#include "core/ascii.h"

namespace percent {

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size();
    const int high = escape ? ascii::hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? ascii::hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      // Skips the digits, so the "%" decoded from "%2541" is not read again.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace percent
