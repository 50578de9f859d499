#pragma once

#include <string>
#include <string_view>

namespace url {

// The byte sets a URL component writes as "%XX". Every set holds the C0
// controls and all bytes above 0x7E, so text that is not ASCII always leaves
// as its percent-encoded UTF-8 bytes.
enum class EncodeSet : unsigned char { c0_control, fragment, query, special_query, path, userinfo };

// Appends `text` to `out` with every byte in `set` percent-encoded.
void append_encoded(std::string& out, std::string_view text, EncodeSet set);

}  // namespace url
