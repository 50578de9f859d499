#include "platform/unicode_text.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  spam  ", "spam"},
      {"\t\n x \r\n", "x"},
      {"\xC2\xA0", ""},                          // no-break space
      {"\xE3\x80\x80word\xE2\x80\xA8", "word"},  // ideographic space, line separator
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},  // zero width space is not White_Space
      {"a b", "a b"},
      {"", ""},
  };
  for (const auto& [input, trimmed] : cases)
    EXPECT_EQ(unicode_text::trim_white_space(input), trimmed);
  EXPECT_TRUE(unicode_text::is_blank(" \t\xC2\xA0"));
  EXPECT_FALSE(unicode_text::is_blank(" . "));
}

TEST(UnicodeText, LowerCasesFullUnicode) {
  EXPECT_EQ(unicode_text::to_lower("PlainText"), "plaintext");
  EXPECT_EQ(unicode_text::to_lower("MARKDOWN"), "markdown");
  EXPECT_EQ(unicode_text::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  // Kelvin sign lower-cases to a plain k.
  EXPECT_EQ(unicode_text::to_lower("MAR\xE2\x84\xAA"
                                   "DOWN"),
            "markdown");
}

}  // namespace
