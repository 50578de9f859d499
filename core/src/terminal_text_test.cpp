#include "core/terminal_text.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalText, EscapesWhatCouldSteerTheTerminal) {
  struct Case {
    std::string text, escaped;
  };
  const Case cases[] = {
      {"plain text, caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91",
       "plain text, caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1b]0;title\x07", "\\u001b]0;title\\u0007"},
      {"\x1b[2J\r\x7f", "\\u001b[2J\\u000d\\u007f"},
      {std::string("nul\0byte", 8), "nul\\u0000byte"},
      {"c1 \xC2\x9B"
       "31m \xC2\x85 \xC2\xA0",
       "c1 \\u009b31m \\u0085 \xC2\xA0"},
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", "\\u202a\\u202e\\u2066\\u2069"},
      // Neighbours of the bidi controls are ordinary text.
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"cut \xE2\x80", "cut \xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_text::escape_controls(c.text), c.escaped) << c.text;
    // has_controls takes no style and counts line feeds and tabs, so it is true for the second row
    // although escaping leaves that text as it is.
    EXPECT_EQ(terminal_text::has_controls(c.text),
              c.escaped != c.text || c.text.find_first_of("\n\t") != std::string::npos)
        << c.text;
  }
}

// Diagnostics that quote a value escape line breaks and quotes too, and
// shorten long values without splitting a character.
TEST(TerminalText, QuotedStyleEscapesLayoutAndQuotesAndCuts) {
  // The limit of 8 applies to the input bytes, not to the longer escaped output. In the row ending
  // in C3 A9 it falls between those two bytes, so the cut moves back to 7 and drops both.
  const terminal_text::Style quoted{.escape_layout = true, .escape_quotes = true, .max_bytes = 8};
  struct Case {
    std::string text, escaped;
  };
  const Case cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},        {"1\n2\t3", "1\\u000a2\\u00093"},
      {"12345678", "12345678"},          {"123456789", "12345678..."},
      {"1234567\xC3\xA9", "1234567..."}, {"\x1b[31m\xE2\x80\xAE", "\\u001b[31m\\u202e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_text::escape_controls(c.text, quoted), c.escaped) << c.text;
  }
}

}  // namespace
