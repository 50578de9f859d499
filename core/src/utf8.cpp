/*
 * Finds the first place where bytes stop being valid UTF-8 and words it for a message. The result
 * holds the index where the faulty sequence starts and its length, or no length when the input
 * ends inside a sequence that was valid so far.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {

namespace {

// The top bit of each of eight bytes. ASCII bytes have it clear, so the test works in either byte
// order.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

std::optional<Utf8Error> find_error(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Skip ASCII eight bytes at a time; most notes are mostly ASCII.
    if (i + 8 <= size) {
      // memcpy allows a read at an index that is not aligned for a 64-bit word.
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The allowed range of the second byte depends on the lead byte; every
    // later byte must be a plain continuation byte (0x80..0xBF).
    std::size_t length;
    // Four leads narrow this range: E0 and F0 to exclude overlong forms, ED to exclude surrogates,
    // F4 to stay within U+10FFFF.
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (in(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, second_low = 0xA0;
    } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, second_high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4, second_low = 0x90;
    } else if (in(lead, 0xF1, 0xF3)) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, second_high = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) return Utf8Error{i, std::nullopt};
      const unsigned char byte = data[i + k];
      const bool ok = k == 1 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
      // k bytes were accepted before this one: E2 82 followed by "z" gives 2, while E0 80 fails at
      // the second byte and gives 1.
      if (!ok) return Utf8Error{i, k};
    }
    i += length;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

}  // namespace utf8
