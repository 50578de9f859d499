#include "api/tokens.h"

#include <gtest/gtest.h>

#include <set>

namespace server {
namespace {

// Fills every requested byte with one value.
class ConstantRandom final : public RandomSource {
 public:
  explicit ConstantRandom(unsigned char value) : value_(value) {}
  void fill(std::span<unsigned char> out) override {
    for (auto& byte : out) byte = value_;
  }

 private:
  unsigned char value_;
};

TEST(RandomToken, IsUnpaddedUrlSafeBase64OfTheDrawnBytes) {
  ConstantRandom all_ones(0xFF);
  EXPECT_EQ(random_token(all_ones, kIdBytes), "_____________________w");
  ConstantRandom pattern(0xFB);
  EXPECT_EQ(random_token(pattern, 3), "__v7");  // never a leading "-": see below
  SystemRandom system;
  EXPECT_EQ(random_token(system, kDeletionTokenBytes).size(), 43u);
}

TEST(RandomToken, NeverStartsLikeACommandLineOption) {
  // "quorrel delete <id> -t <token>" must not read either as an option.
  for (unsigned value = 0xF8; value <= 0xFB; ++value) {
    ConstantRandom random(static_cast<unsigned char>(value));
    EXPECT_NE(random_token(random, kIdBytes).front(), '-');
  }
}

TEST(RandomToken, FreshDrawsDiffer) {
  SystemRandom random;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(random_token(random, kIdBytes));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(LooksLikeId, AcceptsOnlyTheShapeOfAFreshId) {
  SystemRandom random;
  EXPECT_TRUE(looks_like_id(random_token(random, kIdBytes)));
  EXPECT_TRUE(looks_like_id("AZaz09-_AZaz09-_AZaz09"));
  for (const char* text :
       {"", "AZaz09-_AZaz09-_AZaz0", "AZaz09-_AZaz09-_AZaz09A", "AZaz09+/AZaz09-_AZaz09",
        "AZaz09-_AZaz09-_AZaz0=", "AZaz09-_AZ%2009-_AZaz0", "../../../../etc/passwd."}) {
    EXPECT_FALSE(looks_like_id(text)) << text;
  }
}

}  // namespace
}  // namespace server
