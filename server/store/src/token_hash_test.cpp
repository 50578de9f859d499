#include "store/token_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

std::string hex(const TokenHash& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

TEST(TokenHash, IsSha256AndComparesExactly) {
  EXPECT_EQ(hex(hash_token("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const TokenHash a = hash_token("token-a");
  const TokenHash b = hash_token("token-b");
  EXPECT_TRUE(same_hash(a, hash_token("token-a")));
  EXPECT_FALSE(same_hash(a, b));
  EXPECT_FALSE(same_hash(a, std::span(a).first(31)));
}

}  // namespace
}  // namespace server
