/*
 * Hashes tokens with SHA-256 and compares hashes in constant time, checking sizes first because
 * `sodium_memcmp` reads the same length from both.
 */
#include "store/token_hash.h"

#include <sodium.h>

namespace server {

TokenHash hash_token(std::string_view token) {
  TokenHash digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size());
  return digest;
}

bool same_hash(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace server
