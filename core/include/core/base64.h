#pragma once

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

}  // namespace base64
