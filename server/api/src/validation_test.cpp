/*
 * Exercises the check overloads through the exact words they refuse with, so rewording a message
 * breaks these tests. A helper turns each result into an optional message, which lets accepted and
 * refused records be compared the same way. The note cases each alter one valid note, while the
 * report and contact cases spell out whole records. Limits are mostly probed one step past the
 * edge, and each U+0000 case puts the character in a single field.
 */
#include "api/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace server {
namespace {

using namespace models;

// The message a check refuses with, or nothing when it accepts.
template <class Record>
std::optional<std::string> problem(const Record& record) {
  // The overload is picked by the type of Record, so one template serves notes, reports and
  // contact requests. The sense flips here: a successful check becomes an empty optional.
  auto checked = check(record);
  if (checked) return std::nullopt;
  return checked.error().message;
}

// The baseline has to pass every check, or a case could be refused for a reason other than its own
// change. The nonce's 32 characters carry no padding and so encode 24 bytes.
CreateNoteRequest valid_note() {
  return CreateNoteRequest{
      .encrypted_content = "AAECAwQFBgcICQoLDA0ODw==",  // 16 bytes: an empty text's tag
      .salt = "AAECAwQFBgcICQoLDA0ODw==",
      .nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
      .content_type = ContentType::markdown,
      .expires_in_days = 7,
      .max_views = std::nullopt,
  };
}

// One row of the table: `change` edits a fresh valid note in place, and `problem` is the beginning
// of the expected message.
struct NoteCase {
  const char* name;
  std::function<void(CreateNoteRequest&)> change;
  const char* problem;  // nullptr: accepted
};

TEST(CheckCreateNote, AcceptsOfferedChoicesAndRejectsTheRest) {
  // Sizes follow from the Base64 length: 20 unpadded characters make 15 bytes, and 24 with a
  // single "=" make 17. Empty content is valid Base64 of zero bytes, so it fails on size and not
  // on encoding.
  const NoteCase cases[] = {
      {"valid as built", [](auto&) {}, nullptr},
      {"no expiry, no limit", [](auto& r) { r.expires_in_days.reset(); }, nullptr},
      {"expiry 30", [](auto& r) { r.expires_in_days = 30; }, nullptr},
      {"limit 5", [](auto& r) { r.max_views = 5; }, nullptr},
      {"expiry 0", [](auto& r) { r.expires_in_days = 0; },
       "expires_in_days must be null, 1, 3, 7 or 30"},
      {"expiry 2", [](auto& r) { r.expires_in_days = 2; },
       "expires_in_days must be null, 1, 3, 7 or 30"},
      {"limit 0", [](auto& r) { r.max_views = 0; }, "max_views must be null, 1, 3 or 5"},
      {"limit -1", [](auto& r) { r.max_views = -1; }, "max_views must be null, 1, 3 or 5"},
      {"limit 2", [](auto& r) { r.max_views = 2; }, "max_views must be null, 1, 3 or 5"},
      {"content shorter than a tag", [](auto& r) { r.encrypted_content = "AAECAwQFBgcICQoLDA0O"; },
       "encrypted_content must encode at least 16 bytes"},
      {"empty content", [](auto& r) { r.encrypted_content = ""; },
       "encrypted_content must encode at least 16 bytes"},
      {"content without padding", [](auto& r) { r.encrypted_content = "AAECAwQFBgcICQoLDA0ODw"; },
       "encrypted_content is not valid Base64: "},
      {"url-safe content", [](auto& r) { r.encrypted_content = "-_ECAwQFBgcICQoLDA0ODw=="; },
       "encrypted_content is not valid Base64: "},
      {"salt of 15 bytes", [](auto& r) { r.salt = "AAECAwQFBgcICQoLDA0O"; },
       "salt must encode 16 bytes"},
      {"salt of 17 bytes", [](auto& r) { r.salt = "AAECAwQFBgcICQoLDA0ODxA="; },
       "salt must encode 16 bytes"},
      {"salt with a line break", [](auto& r) { r.salt = "AAECAwQFBgcICQoL\nDA0ODw=="; },
       "salt is not valid Base64: "},
      {"nonce of 16 bytes", [](auto& r) { r.nonce = "AAECAwQFBgcICQoLDA0ODw=="; },
       "nonce must encode 24 bytes"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that no change leaks into the next one.
    CreateNoteRequest request = valid_note();
    c.change(request);
    const auto found = problem(request);
    if (c.problem == nullptr) {
      EXPECT_EQ(found, std::nullopt) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences `found`; a failure here ends
      // the test and the remaining rows don't run.
      ASSERT_TRUE(found.has_value()) << c.name;
      // Only the beginning is compared, since the Base64 messages go on with a detail that comes
      // from the decoder.
      EXPECT_TRUE(found->starts_with(c.problem)) << c.name << ": " << *found;
    }
  }
}

TEST(CheckReport, NeedsNotesAndAReasonWithinLimits) {
  const AbuseReportRequest valid{{"abc", "def"}, "spam", "Password: x", "me@example.org"};
  EXPECT_EQ(problem(valid), std::nullopt);

  struct Case {
    AbuseReportRequest request;
    const char* problem;
  };
  // The fields stand in the order note_ids, reason, description, reporter_email, with {} leaving
  // an optional one absent. Texts with U+0000 are given an explicit length, because building a
  // std::string from a plain literal would stop at the first NUL and lose it.
  const Case cases[] = {
      {{{}, "spam", {}, {}}, "note_ids must name between 1 and 100 notes"},
      {{std::vector<std::string>(101, "x"), "spam", {}, {}},
       "note_ids must name between 1 and 100 notes"},
      {{{"abc", ""}, "spam", {}, {}}, "note_ids cannot hold an empty ID"},
      {{{std::string(257, 'x')}, "spam", {}, {}}, "note_ids holds an ID longer than 256 bytes"},
      {{{"abc"}, " \t\n", {}, {}}, "reason cannot be empty"},
      {{{"abc"}, std::string(321, 'r'), {}, {}}, "reason is longer than 320 bytes"},
      {{{"abc"}, "spam", std::string(10001, 'd'), {}}, "description is longer than 10000 bytes"},
      {{{"abc"}, "spam", {}, std::string(321, 'e')}, "reporter_email is longer than 320 bytes"},
      {{{std::string("a\0b", 3)}, "spam", {}, {}}, "note_ids cannot contain U+0000"},
      {{{"abc"}, std::string("sp\0am", 5), {}, {}}, "reason cannot contain U+0000"},
      {{{"abc"}, "spam", std::string("\0", 1), {}}, "description cannot contain U+0000"},
      {{{"abc"}, "spam", {}, std::string("e\0", 2)}, "reporter_email cannot contain U+0000"},
  };
  // Whole messages are compared here. An accepted record gives an empty optional, which never
  // equals a text, so it fails the test too.
  for (const auto& c : cases) EXPECT_EQ(problem(c.request), c.problem);
}

TEST(CheckContact, NeedsFourNonBlankTextsWithinLimits) {
  // Surrounding spaces and an e-mail without "@" are accepted: the check looks at blankness,
  // length and U+0000, not at the form of an address.
  EXPECT_EQ(problem(ContactRequest{" Ann ", "no-at-sign", "Hi", "Hello"}), std::nullopt);
  // With all four blank, only the first field in checking order is named.
  EXPECT_EQ(problem(ContactRequest{"", "", "", ""}), "name cannot be empty");
  EXPECT_EQ(problem(ContactRequest{"Ann", "\t", "Hi", "Hello"}), "email cannot be empty");
  EXPECT_EQ(problem(ContactRequest{"Ann", "a@b", " ", "Hello"}), "subject cannot be empty");
  EXPECT_EQ(problem(ContactRequest{"Ann", "a@b", "Hi", "\r\n"}), "message cannot be empty");
  EXPECT_EQ(problem(ContactRequest{"Ann", "a@b", "Hi", std::string(10001, 'm')}),
            "message is longer than 10000 bytes");
  EXPECT_EQ(problem(ContactRequest{std::string(321, 'n'), "a@b", "Hi", "Hello"}),
            "name is longer than 320 bytes");
  // The length of 2 keeps the NUL; without it the text would be just "x" and pass.
  const std::string nul("x\0", 2);
  EXPECT_EQ(problem(ContactRequest{nul, "a@b", "Hi", "Hello"}), "name cannot contain U+0000");
  EXPECT_EQ(problem(ContactRequest{"Ann", nul, "Hi", "Hello"}), "email cannot contain U+0000");
  EXPECT_EQ(problem(ContactRequest{"Ann", "a@b", nul, "Hello"}), "subject cannot contain U+0000");
  EXPECT_EQ(problem(ContactRequest{"Ann", "a@b", "Hi", nul}), "message cannot contain U+0000");
}

}  // namespace
}  // namespace server
