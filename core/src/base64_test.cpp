#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64, EncodesAndDecodesKnownVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::mt19937 generator(7);
  std::string bytes;
  for (int length = 0; length <= 200; ++length) {
    const std::string text = base64::encode(bytes);
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    ASSERT_EQ(base64::decode(text), bytes) << text;
    bytes += static_cast<char>(generator());
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(Base64, RejectsWithTheMessageOfTheFirstFault) {
  const std::pair<std::string, std::string> cases[] = {
      // Characters outside the alphabet, wherever they are.
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9vYm-y", "Invalid symbol 45, offset 6."},
      {"Zm_vYmFy", "Invalid symbol 95, offset 2."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
      {"Zm9\xC3\xA9"
       "AA",
       "Invalid symbol 195, offset 3."},
      // A lone stray byte after whole quads is named even behind padding.
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      // Padding out of place.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"=", "Invalid symbol 61, offset 0."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm=\n", "Invalid symbol 61, offset 2."},
      // A symbol count no byte string encodes to.
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      // Padding missing or short.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // Unused low bits set in the last symbol.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZm/=", "Invalid last symbol 47, offset 6."},
  };
  for (const auto& [text, message] : cases) {
    const auto decoded = base64::decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

TEST(Base64, FindsAFaultFarIntoALongInput) {
  std::string text = base64::encode(std::string(3000, 'x'));
  text[2345] = '.';
  EXPECT_EQ(base64::decode(text).error(), "Invalid symbol 46, offset 2345.");
}

}  // namespace
