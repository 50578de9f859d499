/*
 * Checks the token hash against a known SHA-256 digest, and that equal tokens match while
 * different ones do not.
 */
#include "store/token_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ascii.h"

namespace server {
namespace {

TEST(TokenHash, IsSha256AndComparesExactly) {
  EXPECT_EQ(ascii::to_lower_hex(hash_token("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const TokenHash a = hash_token("token-a");
  const TokenHash b = hash_token("token-b");
  EXPECT_TRUE(same_hash(a, hash_token("token-a")));
  EXPECT_FALSE(same_hash(a, b));
  // A matching prefix of 31 bytes is still unequal.
  EXPECT_FALSE(same_hash(a, std::span(a).first(31)));
}

}  // namespace
}  // namespace server
