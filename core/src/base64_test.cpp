/*
 * Checks base64 with the standard alphabet and required padding: known pairs, round trips, the
 * exact text of each rejection, and encoding piece by piece. decode, decode_in_place and
 * decoded_size are run on the same texts and must agree on the result or on the first error, so a
 * change to one has to be matched in the others. The random bytes come from generators with fixed
 * seeds, so a failure repeats on the next run.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64, EncodesAndDecodesKnownVectors) {
  // Lengths 1 to 6 go twice through the remainders modulo 3, which give two, one and no padding
  // signs. The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two symbols that
  // are neither letters nor digits.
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
    // A group of three bytes takes four symbols even when it is only partly filled: 4 bytes give
    // (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    ASSERT_EQ(base64::decode(text), bytes) << text;
    // Growing after the checks makes the first pass test the empty string and the last one 200
    // bytes.
    bytes += static_cast<char>(generator());
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(Base64, RejectsWithTheMessageOfTheFirstFault) {
  // A foreign symbol outranks a bad length: the seven-byte text with C3 at offset 3 is reported by
  // symbol, as the unsigned value 195. In "Zh==" the h stands for 33, binary 100001; its low four
  // bits lie beyond the single decoded byte and have to be zero.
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
    // Decoding in place and merely sizing find the same first fault.
    std::string buffer = text;
    // Decoding in place overwrites its argument, so it gets a copy; the original is still needed
    // for the next check.
    EXPECT_EQ(base64::decode_in_place(buffer).error(), message) << text;
    EXPECT_EQ(base64::decoded_size(text).error(), message) << text;
  }
}

TEST(Base64, DecodesInPlaceAndSizesAsDecodeDoes) {
  std::mt19937 generator(5);
  std::string bytes;
  for (int length = 0; length <= 100; ++length) {
    std::string text = base64::encode(bytes);
    // The size has to be asked for first, since the next call replaces the symbols with the
    // decoded bytes.
    EXPECT_EQ(base64::decoded_size(text), bytes.size()) << text;
    ASSERT_TRUE(base64::decode_in_place(text)) << length;
    EXPECT_EQ(text, bytes);
    bytes += static_cast<char>(generator());
  }
}

TEST(Base64, EncodesInPiecesOfWholeGroups) {
  std::string bytes(1000, '\0');
  std::mt19937 generator(3);
  for (char& c : bytes) c = static_cast<char>(generator());
  // Multiples of three keep padding out of the middle: only the last piece can end in a partial
  // group.
  for (const std::size_t piece : {3u, 6u, 9u, 300u, 999u}) {
    std::string text(base64::encoded_size(bytes.size()), '\0');
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // The offset is a multiple of three, so the symbols of the earlier bytes fill exactly at / 3
      // * 4 places; at byte 300, writing starts at symbol 400. substr shortens the last piece to
      // what remains.
      base64::encode_into(std::string_view(bytes).substr(at, piece), text.data() + at / 3 * 4);
    }
    EXPECT_EQ(text, base64::encode(bytes)) << piece;
  }
}

TEST(Base64, FindsAFaultFarIntoALongInput) {
  std::string text = base64::encode(std::string(3000, 'x'));
  text[2345] = '.';
  EXPECT_EQ(base64::decode(text).error(), "Invalid symbol 46, offset 2345.");
}

// The size check passes over whole blocks of symbols at once: every byte
// value, at offsets on both sides of its 16- and 64-byte steps, is judged as
// the symbol-by-symbol decoder judges it.
TEST(Base64, SizeCheckJudgesEveryByteAsTheDecoderDoes) {
  // 150 is a multiple of three, so there is no padding, and a "=" put at one of the offsets below
  // is out of place.
  const std::string clean = base64::encode(std::string(150, 'x'));  // 200 symbols
  ASSERT_EQ(base64::decoded_size(clean), 150u);
  for (int byte = 0; byte < 256; ++byte) {
    for (const std::size_t at : {0u, 15u, 16u, 47u, 63u, 64u, 65u, 127u, 128u, 150u, 191u}) {
      std::string text = clean;
      text[at] = static_cast<char>(byte);
      const auto decoded = base64::decode(text);
      const auto size = base64::decoded_size(text);
      ASSERT_EQ(size.has_value(), decoded.has_value()) << byte << " at " << at;
      if (decoded) {
        // Both hold a value here, because the assertion above ends the test when only one of them
        // does.
        EXPECT_EQ(*size, decoded->size());
      } else {
        EXPECT_EQ(size.error(), decoded.error()) << byte << " at " << at;
      }
    }
  }
}

}  // namespace
