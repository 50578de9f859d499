#include "percent_encoding.h"

#include <array>
#include <cstdint>

#include "core/ascii.h"

namespace url {

namespace {

constexpr std::uint8_t bit(EncodeSet set) {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(set));
}

// For every byte, one bit for each set that holds it.
constexpr std::array<std::uint8_t, 256> kSets = [] {
  std::array<std::uint8_t, 256> sets{};
  const auto add = [&sets](std::string_view bytes, std::uint8_t set_bits) {
    for (char c : bytes) sets[static_cast<unsigned char>(c)] |= set_bits;
  };
  const std::uint8_t all = bit(EncodeSet::c0_control) | bit(EncodeSet::fragment) |
                           bit(EncodeSet::query) | bit(EncodeSet::special_query) |
                           bit(EncodeSet::path) | bit(EncodeSet::userinfo);
  for (int b = 0; b < 0x20; ++b) sets[b] = all;
  for (int b = 0x7F; b < 0x100; ++b) sets[b] = all;
  const std::uint8_t query_and_wider = bit(EncodeSet::query) | bit(EncodeSet::special_query) |
                                       bit(EncodeSet::path) | bit(EncodeSet::userinfo);
  add(" \"<>", bit(EncodeSet::fragment) | query_and_wider);
  add("`", bit(EncodeSet::fragment) | bit(EncodeSet::path) | bit(EncodeSet::userinfo));
  add("#", query_and_wider);
  add("'", bit(EncodeSet::special_query));
  add("?^{}", bit(EncodeSet::path) | bit(EncodeSet::userinfo));
  add("/:;=@[\\]|", bit(EncodeSet::userinfo));
  return sets;
}();

bool in_encode_set(unsigned char byte, EncodeSet set) {
  return (kSets[byte] & bit(set)) != 0;
}

}  // namespace

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_encode_set(byte, set)) {
      const char escape[] = {'%', ascii::kUpperHex[byte >> 4], ascii::kUpperHex[byte & 0xF]};
      out.append(escape, 3);
    } else {
      out += c;
    }
  }
}

}  // namespace url
