#include "core/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/byte_scan.h"
#include "core/huge_pages.h"

namespace base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Every 12-bit value as its two output characters, so that three input bytes
// take two table look-ups.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return pairs;
}();

// Set in a decoded quad when one of its four characters is outside the
// alphabet; a valid quad never reaches bit 24.
constexpr std::uint32_t kInvalid = 1u << 24;

// The value of a character at quad position `position`, already shifted into
// place, or kInvalid.
constexpr auto kDecode = [] {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (auto& table : tables) table.fill(kInvalid);
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kAlphabet[v]);
    for (int position = 0; position < 4; ++position) tables[position][c] = v << (18 - 6 * position);
  }
  return tables;
}();

std::uint64_t load_big_endian(const unsigned char* in) {
  std::uint64_t v;
  std::memcpy(&v, in, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

bool in_alphabet(unsigned char c) {
  return kDecode[3][c] != kInvalid;
}

std::string invalid_symbol(unsigned char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

std::uint32_t decode_quad(const unsigned char* in) {
  return kDecode[0][in[0]] | kDecode[1][in[1]] | kDecode[2][in[2]] | kDecode[3][in[3]];
}

// The length of the longest prefix of `in` (rounded down to whole blocks of
// 16) made of alphabet symbols only.
std::size_t alphabet_prefix(const unsigned char* in, std::size_t size) {
  using byte_scan::Block, byte_scan::splat;
  const auto outside = [](Block c) {
    const auto within = [c](char low, char high) { return (c >= splat(low)) & (c <= splat(high)); };
    return ~(within('A', 'Z') | within('a', 'z') | within('0', '9') | (c == splat('+')) |
             (c == splat('/')));
  };
  return byte_scan::run_before(reinterpret_cast<const char*>(in), size, outside);
}

void store_triple(std::uint32_t v, char* out) {
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
}

// Decodes `text` into `out` (room for text.size() / 4 * 3 bytes); the number
// of bytes written, or the message for the first fault. `out` may be the
// text's own memory: each quad is read before its three bytes are written,
// and they land at or before the quad's start. Without kStore nothing is
// written and only the checks and the count remain.
template <bool kStore = true>
std::expected<std::size_t, std::string> decode_into(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size();
  if (length == 0) return 0;

  // A single stray byte after whole quads is nearly always a line break:
  // name it rather than the padding that would otherwise look misplaced.
  if (length % 4 == 1 && in[length - 1] != kPad && !in_alphabet(in[length - 1])) {
    return std::unexpected(invalid_symbol(in[length - 1], length - 1));
  }

  // All quads but the last hold four alphabet symbols; only the last may pad.
  const std::size_t last_start = length % 4 == 0 ? length - 4 : length - length % 4;
  std::size_t start = 0;
  if constexpr (!kStore) start = alphabet_prefix(in, last_start) / 4 * 4;
  std::size_t written = start / 4 * 3;
  for (std::size_t i = start; i < last_start; i += 4, written += 3) {
    const std::uint32_t v = decode_quad(in + i);
    if (v & kInvalid) [[unlikely]] {
      std::size_t bad = i;
      while (in_alphabet(in[bad])) ++bad;
      return std::unexpected(invalid_symbol(in[bad], bad));
    }
    if constexpr (kStore) store_triple(v, out + written);
  }

  // The last group: two to four symbols, then padding up to four characters.
  std::uint32_t value = 0;
  std::size_t symbols = 0;
  std::optional<std::size_t> first_pad;
  for (std::size_t i = last_start; i < length; ++i) {
    const unsigned char c = in[i];
    if (c == kPad) {
      if (i - last_start < 2) return std::unexpected(invalid_symbol(c, i));
      if (!first_pad) first_pad = i;
      continue;
    }
    if (first_pad) return std::unexpected(invalid_symbol(kPad, *first_pad));
    if (!in_alphabet(c)) return std::unexpected(invalid_symbol(c, i));
    value |= kDecode[symbols][c];
    ++symbols;
  }
  if (symbols == 1) return std::unexpected("Invalid input length: " + std::to_string(length));
  if (length % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Two symbols carry one byte and three carry two; the bits beyond must be zero.
  const std::size_t tail_bytes = symbols - 1;
  const std::uint32_t unused_bits = value & (0xFFFFFFu >> (8 * tail_bytes));
  if (unused_bits != 0) {
    const std::size_t offset = last_start + symbols - 1;
    return std::unexpected("Invalid last symbol " + std::to_string(in[offset]) + ", offset " +
                           std::to_string(offset) + ".");
  }
  if constexpr (kStore) {
    char triple[3];
    store_triple(value, triple);
    std::memcpy(out + written, triple, tail_bytes);
  }
  return written + tail_bytes;
}

}  // namespace

void encode_into(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t length = bytes.size();
  std::size_t i = 0;
  // Six bytes per step from one eight-byte big-endian load.
  for (; i + 8 <= length; i += 6) {
    const std::uint64_t v = load_big_endian(in + i);
    std::memcpy(out, kPairs[v >> 52].data(), 2);
    std::memcpy(out + 2, kPairs[(v >> 40) & 0xFFF].data(), 2);
    std::memcpy(out + 4, kPairs[(v >> 28) & 0xFFF].data(), 2);
    std::memcpy(out + 6, kPairs[(v >> 16) & 0xFFF].data(), 2);
    out += 8;
  }
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 0xFFF].data(), 2);
    out += 4;
  }
  if (length - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 4;
    std::memcpy(out, kPairs[v].data(), 2);
    out[2] = out[3] = kPad;
  } else if (length - i == 2) {
    const std::uint32_t v = std::uint32_t{in[i]} << 10 | std::uint32_t{in[i + 1]} << 2;
    std::memcpy(out, kPairs[v >> 6].data(), 2);
    out[2] = kAlphabet[v & 63];
    out[3] = kPad;
  }
}

std::string encode(std::string_view bytes) {
  const std::size_t text_size = encoded_size(bytes.size());
  std::string text;
  // The callback's size argument is not relied on: g++ 12's library may pass
  // the grown capacity there instead of the requested size.
  text.resize_and_overwrite(text_size, [&](char* out, std::size_t) {
    huge_pages::advise(out, text_size);
    encode_into(bytes, out);
    return text_size;
  });
  return text;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  std::string bytes;
  std::string failure;
  const std::size_t room = text.size() / 4 * 3;
  bytes.resize_and_overwrite(room, [&](char* out, std::size_t) {
    huge_pages::advise(out, room);
    auto written = decode_into(text, out);
    if (written) return *written;
    failure = std::move(written.error());
    return std::size_t{0};
  });
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return bytes;
}

std::expected<void, std::string> decode_in_place(std::string& buffer) {
  auto written = decode_into(buffer, buffer.data());
  if (!written) return std::unexpected(std::move(written.error()));
  buffer.resize(*written);
  return {};
}

std::expected<std::size_t, std::string> decoded_size(std::string_view text) {
  return decode_into<false>(text, nullptr);
}

}  // namespace base64
