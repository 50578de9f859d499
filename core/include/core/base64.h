#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Standard-alphabet Base64 with "=" padding. Decoding is strict: padding must
// be present and exact, the last symbol may carry no unused bits, and nothing
// outside the alphabet (white space, line breaks, "-", "_") is accepted.
namespace base64 {

// The padded Base64 text of `bytes`.
std::string encode(std::string_view bytes);

// The bytes `text` encodes, or the decoder's message for its first fault:
// "Invalid symbol B, offset I.", "Invalid input length: N",
// "Invalid last symbol B, offset I." or "Invalid padding".
std::expected<std::string, std::string> decode(std::string_view text);

// The length of the padded text of `size` bytes.
constexpr std::uint64_t encoded_size(std::uint64_t size) {
  return (size + 2) / 3 * 4;
}

// Writes the padded text of `bytes` to `out`, which has room for
// encoded_size(bytes.size()) characters. Text written piece by piece from
// pieces whose sizes are multiples of three is the text of the whole.
void encode_into(std::string_view bytes, char* out);

// Replaces the text in `buffer` with the bytes it encodes, in the same memory;
// on failure the message is decode's and the buffer holds no useful content.
std::expected<void, std::string> decode_in_place(std::string& buffer);

// The number of bytes `text` encodes, or decode's message for it, without
// decoding into memory.
std::expected<std::size_t, std::string> decoded_size(std::string_view text);

}  // namespace base64
