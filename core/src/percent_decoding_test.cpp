#include "core/percent_decoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(PercentDecoding, DecodesEscapesAndKeepsTheRest) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string_view decoded;
  } cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"%41%62", "Ab"},
      {"%e2%82%AC", "\xE2\x82\xAC"},  // either case of hex digit
      {"a%00b%0A", "a\0b\n"sv},       // any byte, NUL included
      {"%2541", "%41"},               // decoded once, not again
      {"100%", "100%"},               // "%" at the end
      {"%4", "%4"},                   // one digit short
      {"%41%4", "A%4"},               // the last escape cut short
      {"%G1%1G", "%G1%1G"},           // not hex digits
      {"%%41", "%A"},                 // a lone "%" before an escape
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent::decode(c.text), c.decoded) << c.text;
  }
}

}  // namespace
