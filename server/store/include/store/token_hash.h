#pragma once

#include <array>
#include <span>
#include <string_view>

namespace server {

// The stored form of a deletion token: its SHA-256 digest. Tokens carry 256
// random bits, so a fast hash suffices; the database never holds the token.
using TokenHash = std::array<unsigned char, 32>;

// The digest of `token`'s bytes.
TokenHash hash_token(std::string_view token);

// Compares two digests in time independent of where they differ.
bool same_hash(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace server
