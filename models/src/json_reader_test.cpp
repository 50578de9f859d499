/*
 * Checks the JSON reader against literal bodies, comparing whole error messages, so a changed
 * wording or a column off by one fails a test. Small handlers play the caller: one accepts
 * whatever it is given, one routes value events to a function that usually wraps a take_ helper,
 * and one logs events and can refuse a chosen one. Most bodies go through read(). The later tests
 * run read_plain() as well, first requiring the same events and faults as read(), then requiring
 * nullopt with no events for text outside the plain shape. The last test calls plain_prefix()
 * directly.
 */
#include "json_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace models::json {
namespace {

// Accepts any value, so that only the text itself can fail.
class AcceptAll final : public Handler {
 public:
  Step value(Value&) override { return {}; }
  Step key(std::string&) override { return {}; }
  Step end() override { return {}; }
};

// Hands the top-level value to `take`; the bodies it reads are scalars or
// are refused at their opening bracket.
class TopValue final : public Handler {
 public:
  // The tests pass lambdas that capture locals by reference, so the handler must not outlive the
  // variables its function writes to.
  explicit TopValue(std::function<Step(Value&)> take) : take_(std::move(take)) {}
  // The value is passed on as non-const because take_string() moves the text out of it.
  Step value(Value& value) override { return take_(value); }
  Step key(std::string&) override { return {}; }
  Step end() override { return {}; }

 private:
  std::function<Step(Value&)> take_;
};

// Stores what `result` holds in `out`, or passes on its error.
template <class T>
Step keep(Result<T> result, T& out) {
  // Returning the error as a failed step makes read() stop and append the position, which is why
  // the expected messages below end in a line and column.
  if (!result) return fail(std::move(result.error()));
  // Reached only on success, so after a refusal `out` still holds whatever it held before.
  out = std::move(*result);
  return {};
}

// Reads `body` as one complete value of any shape; the error, or "" when it reads.
std::string skip_error(std::string_view body) {
  AcceptAll handler;
  const auto result = read(body, handler);
  // The empty string can stand for success because a fault's message is never empty: it has at
  // least its fixed wording.
  return result ? "" : result.error().message;
}

TEST(JsonReader, AcceptsWellFormedValues) {
  const char* const bodies[] = {
      "{}",
      " \t\r\n[] \n",
      "0",
      "-0.5e+10",
      "1E-2",
      "true",
      "null",
      R"({"a":[1,-2,{"b":null,"c":[[],{}]}],"d":"\u00e9\ud83d\ude00 \/ \"","e":false})",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
  };
  for (const char* body : bodies) EXPECT_EQ(skip_error(body), "") << body;
}

TEST(JsonReader, ReportsSyntaxFaultsWithTheirPosition) {
  const struct {
    // A std::string rather than a C string, so that the cases with a NUL byte can give their
    // length and keep the bytes from the NUL on.
    std::string body;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{\n  \"a\": 1,\n  \"b\" 2}", "expected `:` at line 3 column 7"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "lone surrogate in hex escape at line 1 column 7"},
      {R"("\udc00")", "lone surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone surrogate in hex escape at line 1 column 13"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC3(\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "invalid literal at line 1 column 4"},
      // Faults after a token of several bytes point at its first byte.
      {"[1 22]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" "b"})", "expected `:` at line 1 column 6"},
      {R"({"a":])", "expected value at line 1 column 6"},
      {"[01]", "invalid number at line 1 column 3"},
      {R"("\ud800\x")", "lone surrogate in hex escape at line 1 column 8"},
      // A byte order mark is no white space, and a NUL byte does not end the text.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string("[\0]", 3), "expected value at line 1 column 2"},
      // A number beyond the range of a double cannot be read past, even where
      // its value would not matter.
      {"[1e999]", "number out of range at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_error(c.body), c.error) << c.body;
}

TEST(JsonReader, LimitsNestingDepth) {
  const std::size_t limit = kMaxDepth;
  EXPECT_EQ(skip_error(std::string(limit, '[') + std::string(limit, ']')), "");
  // The depth is compared with the limit before a level is added, so 128 brackets pass and the
  // 129th is refused once it has been consumed, hence column 129.
  EXPECT_EQ(skip_error(std::string(limit + 1, '[') + std::string(limit + 1, ']')),
            "recursion limit exceeded at line 1 column 129");
  // Far deeper than any stack would allow if each level recursed unchecked.
  EXPECT_EQ(skip_error(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
  // Reading stops at byte 129 of the million, so the rest of the text is never looked at. The
  // braces above stop even sooner, since a second brace cannot be a key.
  EXPECT_EQ(skip_error(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, DecodesEscapesAndKeepsUtf8) {
  // Starts with other content so that a value that was never stored cannot pass for a decoded one.
  std::string value = "stale";
  TopValue handler([&](Value& read) { return keep(take_string(read, "a string"), value); });
  // The raw literal carries escapes for the parser to decode, while the ordinary literal after it
  // carries UTF-8 bytes that must come through unchanged.
  const auto result = read(R"(  "a\"\\\/\b\f\n\r\t\u0000\u00E9\ud83d\ude00)"
                           "\xC3\xA9\" ",
                           handler);
  ASSERT_TRUE(result) << result.error().message;
  // The length is given because the decoded NUL would otherwise end the expected text early. It
  // adds up as 10 single bytes, 2 for the first é, 4 for the emoji and 2 for the last é, 18 in
  // all.
  EXPECT_EQ(value, std::string("a\"\\/\b\f\n\r\t\0\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9", 18));
}

TEST(JsonReader, ChecksIntegerWidthAndForm) {
  const IntegerType i32{"i32", std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max()};
  // The bounds are 64-bit, so 4294967295 is parsed without overflow and then accepted or refused
  // by comparison with the type's range.
  const IntegerType u32{"u32", 0, std::numeric_limits<std::uint32_t>::max()};
  const IntegerType i64{"i64", std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max()};
  const struct {
    std::string body;
    // Refers to one of the types declared above, which therefore have to outlive the table.
    const IntegerType& type;
    // Compared only when `error` is empty; the refused cases just carry 0 here.
    std::int64_t value;
    std::string error;
  } cases[] = {
      {"2147483647", i32, 2147483647, ""},
      {"-2147483648", i32, -2147483648, ""},
      {"2147483648", i32, 0,
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"4294967295", u32, 4294967295, ""},
      {"-0", u32, 0, ""},
      {"-1", u32, 0, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"-9223372036854775808", i64, std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", i64, 0,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"1.0", i32, 0, "invalid type: floating point `1.0`, expected i32 at line 1 column 3"},
      {"1e3", i64, 0, "invalid type: floating point `1e3`, expected i64 at line 1 column 3"},
      {"\"1\"", i32, 0, "invalid type: string \"1\", expected i32 at line 1 column 3"},
      {"null", i32, 0, "invalid type: null, expected i32 at line 1 column 4"},
      {"[1]", i32, 0, "invalid type: sequence, expected i32 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    std::int64_t value = 0;
    TopValue handler([&](Value& read) { return keep(take_integer(read, c.type), value); });
    const auto result = read(c.body, handler);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.body << ": " << result.error().message;
      EXPECT_EQ(value, c.value) << c.body;
    } else {
      // Ends the test here if the body was accepted, since the next line reads an error that only
      // a failed result has.
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// Scalars are refused after their last byte, "true" at column 4, but an object at its opening
// brace, so the map case reports column 1 and its key is never reached.
TEST(JsonReader, NamesTheKindItRejects) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"{\"a\":1}", "invalid type: map, expected a string at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {"-12", "invalid type: integer `-12`, expected a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    std::string value;
    TopValue handler([&](Value& read) { return keep(take_string(read, "a string"), value); });
    const auto result = read(c.body, handler);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(JsonReader, PrintableEscapesControlsAndCutsLongText) {
  EXPECT_EQ(printable("Markdown"), "Markdown");
  EXPECT_EQ(printable("a\"b\\c"), R"(a\"b\\c)");
  EXPECT_EQ(printable("\x1b[31m\x7f\xC2\x9B caf\xC3\xA9"), R"(\u001b[31m\u007f\u009b café)");
  EXPECT_EQ(printable(std::string(1000, 'A')), std::string(64, 'A') + "...");
  // The cut never splits a UTF-8 sequence.
  EXPECT_EQ(printable(std::string(63, 'A') + "\xC3\xA9"), std::string(63, 'A') + "...");
}

// Logs every event and refuses the event numbered `refuse` (0: the first).
class Recorder final : public Handler {
 public:
  explicit Recorder(std::size_t refuse) : refuse_(refuse) {}
  Step value(Value& value) override {
    // The kind is logged as its enum number, so the string "x" appears as "value 2 x" and an
    // opening object as "value 0". Reordering Kind changes the logs of both readers alike.
    std::string seen = "value " + std::to_string(static_cast<int>(value.kind));
    if (value.text != nullptr) seen += " " + *value.text;
    if (value.kind == Kind::number) seen += " " + std::string(value.number);
    if (value.kind == Kind::boolean) seen += value.boolean ? " true" : " false";
    return note(seen);
  }
  Step key(std::string& key) override { return note("key " + key); }
  Step end() override { return note("end"); }

  std::string log;

 private:
  Step note(const std::string& event) {
    // Logged before the refusal is decided, so the refused event is the last line of the log.
    log += event + "\n";
    // The count before the increment is the event's own number, so a `refuse_` at or above the
    // number of events refuses nothing.
    if (count_++ == refuse_) return fail("refused " + event);
    return {};
  }
  std::size_t refuse_;
  std::size_t count_ = 0;
};

TEST(JsonReader, ThePlainPassMeetsTheSameEventsAndFaultsAsTheFullReader) {
  // Longer than the 65536 bytes from which a string is handed over in the owner's memory. In the
  // last body the string ending in C is one byte longer and is the one handed over, while the
  // first has to be copied out before that memory is overwritten.
  const std::string big(100000, 'B');
  const std::string bodies[] = {
      "{}",
      "[]",
      "  -0 ",
      "\"text\"",
      R"({"a":"x","b":[1,-2,[],{}],"c":{"d":null,"e":true,"f":false},"g":123456789012345678})",
      "{\n  \"id\": \"abc\",\r\n  \"n\" : [ 1 ,\n 2 ],\t\"z\":\n\n\"\"\n}\n",
      "[\"" + big + "\",\"small\",\n\"" + big + "C\",0]",
  };
  for (const auto& body : bodies) {
    // Moves the refusal along one event at a time. The body with the most events has 24, so it
    // first reads through at 24, well inside the bound of 40.
    for (std::size_t refuse = 0; refuse < 40; ++refuse) {
      Recorder full(refuse);
      Recorder plain(refuse);
      const auto expected = read(body, full);
      // A fresh copy for each round, because read_plain() may move the string away and `body` is
      // needed again.
      std::string owner = body;
      const auto quick = read_plain(owner, plain, &owner);
      // Tests only that the plain pass took the text on; a refusal by the handler still counts,
      // and is compared through `*quick` below.
      ASSERT_TRUE(quick) << body;
      EXPECT_EQ(plain.log, full.log) << body;
      EXPECT_EQ(*quick, expected) << body << " refusing event " << refuse;
      // Once nothing was refused, higher numbers would only repeat the same complete reading.
      if (expected) break;
    }
  }
}

TEST(JsonReader, ThePlainPassLeavesEverythingElseToTheFullReader) {
  // Several bodies sit just past a limit: 19 digits where 18 are allowed, and 17 levels where 16
  // are. Others are valid JSON that is merely not plain, such as 1.5 or an escaped line break.
  const std::string bodies[] = {
      "",
      " ",
      "\xEF\xBB\xBF{}",
      R"({"a":"\n"})",
      "{\"a\":\"caf\xC3\xA9\"}",
      "{\"a\":\"tab\there\"}",
      "[1.5]",
      "[1e3]",
      "[01]",
      "[-]",
      "[1234567890123456789]",
      "[tru]",
      "[truex]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[1,]",
      "[1 2]",
      "{} x",
      std::string("{}\0", 3),
      std::string(17, '[') + std::string(17, ']'),
  };
  for (const auto& body : bodies) {
    // Far more than the events these bodies could give, so the recorder itself never refuses.
    Recorder plain(1000);
    EXPECT_FALSE(read_plain(body, plain)) << body;
    // An empty log shows the text was turned down before the handler saw an event, which lets a
    // caller start over with read() and the same handler.
    EXPECT_EQ(plain.log, "") << body;
  }
}

// Long strings are passed over in blocks of 16 and 64 bytes: every byte
// value ends the plain run, or not, wherever it falls across those steps.
TEST(JsonReader, PlainRunEndsAtTheFirstByteAStringCannotHoldAsItIs) {
  const std::string run(200, 'a');
  for (int byte = 0; byte < 256; ++byte) {
    // DEL, 0x7F, counts as plain here, although printable() escapes it.
    const bool holds = byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    // These offsets fall on both sides of the 16 and 64 byte steps. As 200 is 3 * 64 + 8, offset
    // 191 ends the last full block of 64 and 199 lies in the 8 bytes left over.
    for (const std::size_t at : {0u, 7u, 15u, 16u, 63u, 64u, 65u, 130u, 191u, 199u}) {
      std::string text = run;
      text[at] = static_cast<char>(byte);
      // The rest of the text is plain, so the run is either all 200 bytes or stops at the changed
      // one: a quote at 64 gives 64, a letter there gives 200.
      EXPECT_EQ(plain_prefix(text), holds ? text.size() : at) << byte << " at " << at;
    }
  }
}

}  // namespace
}  // namespace models::json
