#include "api/tokens.h"

#include <gtest/gtest.h>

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

// Counts up from zero, one byte after the other, across calls.
class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<unsigned char> out) override {
    for (auto& byte : out) byte = next_++;
  }

 private:
  unsigned char next_ = 0;
};

TEST(RandomToken, DrawsFreshBytesForEveryToken) {
  CountingRandom random;
  EXPECT_EQ(random_token(random, 3), "AAEC");  // bytes 00 01 02
  EXPECT_EQ(random_token(random, 3), "AwQF");  // bytes 03 04 05, never the first draw again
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
