#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string bytes;
  std::optional<utf8::Utf8Error> expected;
};

TEST(Utf8, FindsFirstFaultWithMaximalSubpart) {
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii text that is longer than one word", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"ab\x80", utf8::Utf8Error{2, 1}},                // lone continuation byte
      {"\xC0\xAF", utf8::Utf8Error{0, 1}},              // overlong lead never valid
      {"\xF5\x80\x80\x80", utf8::Utf8Error{0, 1}},      // beyond U+10FFFF
      {"x\xE2\x82", utf8::Utf8Error{1, std::nullopt}},  // cut short at the end
      {"x\xE2\x82z", utf8::Utf8Error{1, 2}},            // cut short by a non-continuation
      {"\xE0\x80\x80", utf8::Utf8Error{0, 1}},          // overlong three-byte form
      {"\xED\xA0\x80", utf8::Utf8Error{0, 1}},          // surrogate
      {"\xF0\x8F\xBF\xBF", utf8::Utf8Error{0, 1}},      // overlong four-byte form
      {"\xF4\x90\x80\x80", utf8::Utf8Error{0, 1}},      // above U+10FFFF
      {"\xF0\x9F\x98", utf8::Utf8Error{0, std::nullopt}},
      {"\xF0\x9F\x98z", utf8::Utf8Error{0, 3}},
      {"0123456789abcdef\xFF", utf8::Utf8Error{16, 1}},  // fault after the ASCII fast path
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::find_error(c.bytes), c.expected) << c.bytes;
}

TEST(Utf8, DescribesBothKinds) {
  EXPECT_EQ(utf8::describe({3, 2}), "invalid utf-8 sequence of 2 bytes from index 3");
  EXPECT_EQ(utf8::describe({7, std::nullopt}), "incomplete utf-8 byte sequence from index 7");
}

}  // namespace
