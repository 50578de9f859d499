/*
 * Pins the JSON form of the records in both directions: write() is compared with exact text, and
 * read() is checked for the forms it accepts and for the wording and column of its errors. Many
 * bodies are made from one fixture, kNote, by text substitution through with(), and are compared
 * with note(), the same data as a record, so the two fixtures must change together. The last two
 * tests use texts of a megabyte or more, one of them to see that read_owned() reuses the buffer of
 * the body.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace models {
namespace {

// `text` with its first `from` replaced by `to`; the fixture must contain it.
std::string with(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE records a failure but carries on, and ASSERT_NE cannot be used in a function that
  // returns a value. Without this check npos would reach replace(), which throws
  // std::out_of_range.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Twelve keys in wire order without white space, so write(note()) can be compared with it
// directly. A column expected further down is counted over this text: 197 characters come before
// the value of image_token, so a null put there ends at column 201. Changing the length of an
// earlier value shifts that number.
const std::string kNote =
    R"({"id":"abc","encrypted_content":"Q0lQSEVS","salt":"U0FMVA==","nonce":"Tk9OQ0U=",)"
    R"("content_type":"markdown","created_at":1700000000,"expires_at":1700086400,)"
    R"("view_count":1,"max_views":5,"image_token":"tok","image_token_expires":1700003600,)"
    R"("deletable":true})";

// The values are given by position, so a reordering of the members of NoteResponse has to be
// followed here.
NoteResponse note() {
  return {"abc",      "Q0lQSEVS", "U0FMVA==", "Tk9OQ0U=", ContentType::markdown,
          1700000000, 1700086400, 1,          5,          "tok",
          1700003600, true};
}

// from_string() compares its input with what to_string() returns, so these spellings also decide
// which names read() accepts, including their case.
TEST(ContentType, WireNames) {
  EXPECT_EQ(to_string(ContentType::markdown), "markdown");
  EXPECT_EQ(to_string(ContentType::plaintext), "plaintext");
}

TEST(ModelsWrite, RequestsCarryEveryKeyInOrder) {
  EXPECT_EQ(write(CreateNoteRequest{"Q0lQSEVS", "U0FMVA==", "Tk9OQ0U=", ContentType::plaintext,
                                    std::nullopt, std::nullopt}),
            R"({"encrypted_content":"Q0lQSEVS","salt":"U0FMVA==","nonce":"Tk9OQ0U=",)"
            R"("content_type":"plaintext","expires_in_days":null,"max_views":null})");
  // 4294967295 is the largest unsigned 32-bit value and would come out as -1 if it were narrowed
  // to a signed one; max_views is signed and keeps its -1.
  EXPECT_EQ(write(CreateNoteRequest{"c", "s", "n", ContentType::markdown, 4294967295u, -1}),
            R"({"encrypted_content":"c","salt":"s","nonce":"n","content_type":"markdown",)"
            R"("expires_in_days":4294967295,"max_views":-1})");
  // An empty list stays a list, [], while the absent texts become null.
  EXPECT_EQ(write(AbuseReportRequest{{}, "spam", std::nullopt, std::nullopt}),
            R"({"note_ids":[],"reason":"spam","description":null,"reporter_email":null})");
  // The tab cannot be copied as it stands, so append() passes this description to json::dump(),
  // whereas the slash in "b/c" needs no escape on either path.
  EXPECT_EQ(write(AbuseReportRequest{{"a", "b/c"}, "other", "see\tthis", "me@example.org"}),
            R"({"note_ids":["a","b/c"],"reason":"other","description":"see\tthis",)"
            R"("reporter_email":"me@example.org"})");
  // The expected text is an ordinary literal because \xC3\xA9 must stand for two raw bytes, which
  // a raw string would not give; hence the doubled backslashes.
  EXPECT_EQ(write(ContactRequest{"Zo\xC3\xA9", "z@example.org", "say \"hi\"", "line\nline"}),
            "{\"name\":\"Zo\xC3\xA9\",\"email\":\"z@example.org\",\"subject\":\"say \\\"hi\\\"\","
            "\"message\":\"line\\nline\"}");
  EXPECT_EQ(write(DeleteNoteRequest{"t\\k"}), R"({"deletion_token":"t\\k"})");
}

TEST(ModelsWrite, ResponsesAsTheServiceSendsThem) {
  EXPECT_EQ(write(note()), kNote);
  NoteResponse open = note();
  open.expires_at.reset();
  open.max_views.reset();
  open.deletable = false;
  // with() changes only the first match. 1700086400 and true each occur once in kNote, so these
  // replacements land on expires_at and deletable.
  EXPECT_EQ(write(open),
            with(with(with(kNote, "1700086400", "null"), R"("max_views":5)", R"("max_views":null)"),
                 "true", "false"));
  EXPECT_EQ(write(CreateNoteResponse{"abc", std::nullopt}),
            R"({"id":"abc","deletion_token":null})");
  EXPECT_EQ(write(AbuseReportResponse{"r1", "ok"}), R"({"id":"r1","message":"ok"})");
  EXPECT_EQ(write(ContactResponse{"thanks"}), R"({"message":"thanks"})");
  EXPECT_EQ(write(ApiError{"Not found", "NOT_FOUND"}),
            R"({"error":"Not found","code":"NOT_FOUND"})");
}

TEST(ModelsRead, EveryRecordSurvivesARoundTrip) {
  // A tuple holds the samples because their types differ. They include the limits of the signed
  // fields; the minimum is spelled as -9223372036854775807 - 1 because 9223372036854775808, before
  // the minus applies, fits no signed 64-bit type.
  const auto samples = std::tuple{
      CreateNoteRequest{"c", "s", "n", ContentType::plaintext, 30u, std::nullopt},
      CreateNoteRequest{"c", "s", "n", ContentType::markdown, std::nullopt, -2147483647 - 1},
      DeleteNoteRequest{"tok"},
      AbuseReportRequest{{"a", "b"}, "illegal", "why \"\x01\"", std::nullopt},
      AbuseReportRequest{{}, "spam", std::nullopt, "x@example.org"},
      ContactRequest{"n\xC3\xA9", "e", "s\r\n", "m\\"},
      CreateNoteResponse{"id", "del"},
      CreateNoteResponse{"id", std::nullopt},
      note(),
      NoteResponse{"i", "", "", "", ContentType::plaintext, -9223372036854775807 - 1, std::nullopt,
                   0, std::nullopt, "", 9223372036854775807, false},
      AbuseReportResponse{"r", "m"},
      ContactResponse{"m"},
      ApiError{"e", "c"},
  };
  // read() cannot deduce its record type from a body, so the lambda recovers it from the sample.
  const auto check = [](const auto& record) {
    using Record = std::remove_cvref_t<decltype(record)>;
    EXPECT_EQ(read<Record>(write(record)), record) << write(record);
  };
  std::apply([&](const auto&... record) { (check(record), ...); }, samples);
}

TEST(ModelsRead, AcceptsTheFormsTheRulesAllow) {
  // The expected record for three ways of leaving the two optional fields absent: their keys
  // dropped, their values null, or null in places seven and nine of the array form.
  NoteResponse open = note();
  open.expires_at.reset();
  open.max_views.reset();
  const struct {
    std::string body;
    NoteResponse expected;
  } cases[] = {
      {kNote, note()},
      {"\n\t " + kNote + " \r\n", note()},
      {with(with(kNote, R"("expires_at":1700086400,)", ""), R"("max_views":5,)", ""), open},
      {with(with(kNote, "1700086400", "null"), R"("max_views":5)", R"("max_views":null)"), open},
      {with(kNote, R"({"id":"abc",)",
            R"({"status":"ok","id":"abc","extra":{"deep":[1,{"x":null}],"n":-1.5e3},)"),
       note()},
      {with(kNote, R"("id")", R"("\u0069d")"), note()},
      {R"(["abc","Q0lQSEVS","U0FMVA==","Tk9OQ0U=","markdown",1700000000,null,1,null,"tok",)"
       R"(1700003600,true])",
       open},
  };
  for (const auto& c : cases) EXPECT_EQ(read<NoteResponse>(c.body), c.expected) << c.body;

  EXPECT_EQ(read<CreateNoteResponse>(R"({"id":"abc"})"), (CreateNoteResponse{"abc", std::nullopt}));
  // The array form needs a place even for an absent optional: ["abc"] would end with length_ 1
  // against a field count of 2 and be refused.
  EXPECT_EQ(read<CreateNoteResponse>(R"(["abc",null])"), (CreateNoteResponse{"abc", std::nullopt}));
  // One more than the largest signed 32-bit value, so created_at has to be read as 64 bits.
  EXPECT_EQ(read<NoteResponse>(with(kNote, "1700000000", "2147483648"))->created_at, 2147483648);
  EXPECT_EQ(read<NoteResponse>(with(kNote, "markdown", "plaintext"))->content_type,
            ContentType::plaintext);
}

TEST(ModelsRead, RejectsBodiesThatAreNotTheRecord) {
  // A missing field is known only when end() runs at the closing brace, so the expected column
  // equals the length of the body.
  const std::string without_image_token = with(kNote, R"("image_token":"tok",)", "");
  // Columns start at 1 and give the last character read when the rule broke: in
  // {"id":"a","id":"b"} the second key closes at column 14. An integer outside the field's range,
  // such as 3000000000 for an i32, is an invalid value, whereas 1.0 is an invalid type. Surplus
  // array elements are skipped but still counted, which is why the fourteen-element array reports
  // length 14.
  const struct {
    std::string body;
    std::string error;
  } note_cases[] = {
      {without_image_token, "missing field `image_token` at line 1 column " +
                                std::to_string(without_image_token.size())},
      {with(kNote, R"("image_token":"tok")", R"("image_token":null)"),
       "invalid type: null, expected a string at line 1 column 201"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"max_views":null,"max_views":1})", "duplicate field `max_views` at line 1 column 29"},
      {R"({"id":"a"})", "missing field `encrypted_content` at line 1 column 10"},
      {R"({"content_type":"Markdown"})",
       "unknown variant `Markdown`, expected `markdown` or `plaintext` at line 1 column 26"},
      {R"({"content_type":"text"})",
       "unknown variant `text`, expected `markdown` or `plaintext` at line 1 column 22"},
      {R"({"content_type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 17"},
      {R"({"content_type":{"markdown":null}})",
       "invalid type: map, expected variant identifier at line 1 column 17"},
      {R"({"view_count":1.0})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 17"},
      {R"({"view_count":3000000000})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 24"},
      {R"({"deletable":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {R"("x")", "invalid type: string \"x\", expected struct NoteResponse at line 1 column 3"},
      {"null", "invalid type: null, expected struct NoteResponse at line 1 column 4"},
      {R"(["abc"])",
       "invalid length 1, expected struct NoteResponse with 12 elements at line 1 column 7"},
      {R"(["abc","c","s","n","markdown",1,null,1,null,"t",2,true,0,0])",
       "invalid length 14, expected struct NoteResponse with 12 elements at line 1 column 59"},
      {R"(["abc","c","s","n","markdown",1,null,1,null,null,2,true])",
       "invalid type: null, expected a string at line 1 column 48"},
      {kNote + "}", "trailing characters at line 1 column " + std::to_string(kNote.size() + 1)},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":\"abc\"", "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& c : note_cases) {
    const auto result = read<NoteResponse>(c.body);
    // Stops the test here on an unexpected success, since there would be no error to look at
    // below.
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().message, c.error) << c.body;
  }

  // The reads run while the table is being built, so error holds the message actually produced.
  // The last case fails inside a list: note_ids has set list_, and the element 1 at column 18 is
  // then required to be a string.
  const struct {
    std::string error;
    std::string expected;
  } other_cases[] = {
      {read<ApiError>(R"({"error":"Not found"})").error().message,
       "missing field `code` at line 1 column 21"},
      {read<ContactResponse>(R"(["a","b"])").error().message,
       "invalid length 2, expected struct ContactResponse with 1 element at line 1 column 9"},
      {read<CreateNoteResponse>("[]").error().message,
       "invalid length 0, expected struct CreateNoteResponse with 2 elements at line 1 column 2"},
      {read<AbuseReportResponse>("42").error().message,
       "invalid type: integer `42`, expected struct AbuseReportResponse at line 1 column 2"},
      {read<CreateNoteRequest>(R"({"expires_in_days":-1})").error().message,
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {read<AbuseReportRequest>(R"({"note_ids":"a"})").error().message,
       "invalid type: string \"a\", expected a sequence at line 1 column 15"},
      {read<AbuseReportRequest>(R"({"note_ids":["a",1]})").error().message,
       "invalid type: integer `1`, expected a string at line 1 column 18"},
  };
  for (const auto& c : other_cases) EXPECT_EQ(c.error, c.expected);
}

// The service reads requests, and a request is an object: an array of every
// field in order (which answers may be) or any other value is refused.
TEST(ModelsRead, RequestsAreObjectsOnly) {
  // `found` is the phrase the message uses for the kind of value it met.
  struct Case {
    std::string body;
    std::string found;
  };
  // Only the array depends on the record under test; the other four bodies are refused in the same
  // way for any request.
  const auto refusals = [](const std::string& array) {
    return std::vector<Case>{{array, "sequence"},
                             {R"("x")", "string \"x\""},
                             {"7", "integer `7`"},
                             {"null", "null"},
                             {"true", "boolean `true`"}};
  };
  // Request appears in no parameter, so it cannot be deduced and the calls below have to name
  // operator() to supply it.
  const auto check = [&]<class Request>(std::string_view name, const std::string& array) {
    for (const auto& c : refusals(array)) {
      const auto result = read<Request>(c.body);
      ASSERT_FALSE(result.has_value()) << name << " " << c.body;
      // The expected text stops before the column number, which differs from body to body.
      const std::string expected = "invalid type: " + c.found + ", expected struct " +
                                   std::string(name) + " at line 1 column ";
      EXPECT_TRUE(result.error().message.starts_with(expected))
          << result.error().message << "\nwanted " << expected;
    }
  };
  // Each array holds a valid record's fields in wire order.
  check.operator()<CreateNoteRequest>("CreateNoteRequest",
                                      R"(["Q0lQSEVS","U0FMVA==","Tk9OQ0U=","plaintext",7,null])");
  check.operator()<DeleteNoteRequest>("DeleteNoteRequest", R"(["tok"])");
  // The list inside the outer array is not reached: with form_ still none and positional false,
  // the reader fails at the first opening bracket.
  check.operator()<AbuseReportRequest>("AbuseReportRequest", R"([["abc"],"spam",null,null])");
  check.operator()<ContactRequest>("ContactRequest", R"(["Ann","a@example.org","Hi","Hello"])");
}

TEST(ModelsRead, MessagesNeverCarryRawControlCharacters) {
  const auto result = read<NoteResponse>(R"({"content_type":"\u001b[2J\u009b"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "unknown variant `\\u001b[2J\\u009b`, expected `markdown` or `plaintext` at line 1 "
            "column 33");
}

TEST(ModelsRead, AGivenUpBodyLendsItsMemoryToTheLargestText) {
  NoteResponse note;
  note.id = "abc";
  // At 1048576 bytes this is by far the largest text in the record, the one expected to take over
  // the buffer.
  note.encrypted_content = std::string(1 << 20, 'Q');
  note.image_token = "i";
  std::string body = write(note);
  // Noted before the call, because afterwards body may no longer own this buffer.
  const char* const memory = body.data();
  const auto read_back = read_owned<NoteResponse>(std::move(body));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, note);
  // In the body the text starts at offset 33, after {"id":"abc","encrypted_content":" and yet
  // data() is the start of the old buffer. The text was therefore moved to the front of that
  // memory instead of being copied into a new allocation.
  EXPECT_EQ(read_back->encrypted_content.data(), memory);
}

TEST(ModelsRead, BigContentReadsBackWhole) {
  NoteResponse big = note();
  big.encrypted_content.assign(8u << 20, 'Q');
  // A different last character makes a lost or misplaced tail show up in the comparison.
  big.encrypted_content.back() = '=';
  const std::string body = write(big);
  // The fixture's 8 characters of content give way to 8388608, and nothing else in the body
  // changes length.
  EXPECT_EQ(body.size(), kNote.size() - 8 + (8u << 20));
  EXPECT_EQ(read<NoteResponse>(body), big);
}

}  // namespace
}  // namespace models
