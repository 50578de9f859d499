// The strict Base64 decoder against a plain reference: the input is read as
// text to decode and as bytes to encode. The decoder must accept exactly the
// texts that some byte string encodes to, give back those bytes, and name a
// fault it reports by a symbol and offset that are really in the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six bits at a time, then "=" up to a multiple of four characters.
std::string reference_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8 | static_cast<unsigned char>(c)) & 0xFFFF;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// The bytes of `text` read leniently: trailing "=" dropped, then six bits per
// symbol with the leftover bits ignored; nothing when another character is in it.
std::optional<std::string> lenient_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6 | static_cast<std::uint32_t>(value)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(buffer >> bits);
    }
  }
  return out;
}

// The bytes `text` is the canonical encoding of, if it is one.
std::optional<std::string> canonical_decode(std::string_view text) {
  auto bytes = lenient_decode(text);
  if (!bytes || reference_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

// A fault message must be one of the decoder's four and point into `text`.
void check_message(std::string_view text, const std::string& message) {
  static const std::regex kSymbol(R"(Invalid (last )?symbol (\d+), offset (\d+)\.)");
  static const std::regex kLength(R"(Invalid input length: (\d+))");
  std::smatch match;
  if (std::regex_match(message, match, kSymbol)) {
    const std::size_t offset = std::stoul(match[3]);
    fuzz::require(offset < text.size(), "the offset lies inside the text", message);
    const auto byte = static_cast<unsigned char>(text[offset]);
    fuzz::require(std::to_string(byte) == match[2].str(), "the symbol is the byte at the offset",
                  message);
    const bool in_alphabet = kAlphabet.find(text[offset]) != std::string_view::npos;
    if (match[1].matched) {
      fuzz::require(in_alphabet, "a bad last symbol is in the alphabet", message);
    } else {
      fuzz::require(!in_alphabet, "an invalid symbol is outside the alphabet", message);
    }
  } else if (std::regex_match(message, match, kLength)) {
    fuzz::require(match[1].str() == std::to_string(text.size()) && text.size() % 4 == 1,
                  "an invalid length is the text's own, one past a multiple of four", message);
  } else {
    fuzz::require(message == "Invalid padding", "the message is one of the decoder's", message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto decoded = base64::decode(input);
  const auto expected = canonical_decode(input);
  fuzz::require(decoded.has_value() == expected.has_value(),
                "the decoder accepts exactly the canonical encodings", input);
  if (decoded) {
    fuzz::require(*decoded == *expected, "decoding gives the encoded bytes", input);
  } else {
    check_message(input, decoded.error());
  }

  const std::string encoded = base64::encode(input);
  fuzz::require(encoded == reference_encode(input), "encoding matches the reference", input);
  const auto round_trip = base64::decode(encoded);
  fuzz::require(round_trip && *round_trip == input, "decode(encode(bytes)) gives the bytes",
                encoded);
  return 0;
}
