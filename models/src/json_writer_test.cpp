/*
 * Compares the exact text dump() returns with hand-written JSON, covering escapes, integers,
 * member order and invalid UTF-8.
 */
#include "json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace models::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // The control-character case states its length, 5, because a string built from the bare literal
  // would stop at the leading zero byte.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"a/b \x7f caf\xC3\xA9 \xF0\x9F\x98\x80", "\"a/b \x7f caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\"starts and ends\n", R"("\"starts and ends\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.text), c.written) << c.text;
}

TEST(JsonWriter, CopiesLongRunsAroundEscapes) {
  const std::string run(100000, 'A');
  EXPECT_EQ(dump(run + "\n" + run), "\"" + run + "\\n" + run + "\"");
}

TEST(JsonWriter, WritesPlainDecimalIntegers) {
  const struct {
    std::int64_t value;
    std::string written;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.value), c.written);
  // An unsigned value takes a different number type inside the JSON value than the signed cases
  // above; read as signed 32-bit it would print -1.
  EXPECT_EQ(dump(std::numeric_limits<std::uint32_t>::max()), "4294967295");
}

TEST(JsonWriter, KeepsMemberOrderWithoutWhiteSpace) {
  // With plain nlohmann::json the keys would come out sorted, "a" before "z".
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object.emplace("z", nullptr);
  object.emplace("a", nlohmann::ordered_json::array({"x", true}));
  object.emplace("m", nlohmann::ordered_json::array());
  EXPECT_EQ(dump(object), R"({"z":null,"a":["x",true],"m":[]})");
}

// The literals are split after the hex escapes because the following b or c is a hex digit and
// would be taken into the escape. The two leftover bytes E2 82 at the end give one U+FFFD, not
// two.
TEST(JsonWriter, ReplacesBytesThatAreNotUtf8) {
  // A stray continuation byte, a truncated sequence before ASCII, and one cut
  // off by the end of the text.
  EXPECT_EQ(dump("a\x80"
                 "b\xC3"
                 "c\xE2\x82"),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace models::json
