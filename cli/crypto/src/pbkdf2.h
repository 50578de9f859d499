#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pbkdf2 {

// PBKDF2 with HMAC-SHA-256 as its pseudo-random function: fills `out` from
// the password bytes, the salt and `iterations` rounds (at least one).
void hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                 std::span<unsigned char> out);

}  // namespace pbkdf2
