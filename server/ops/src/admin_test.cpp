/*
 * Runs admin commands against a SQLite store held in memory and compares the text they print. The
 * fixture opens a new store for each test, the served helpers fill it, and run returns the output
 * of a command that should succeed. The expected strings fix label widths, indentation and
 * escaping, so a change to the listings' layout has to be made here too. Finding the password in a
 * description needs no store and is tested without the fixture.
 */
#include "ops/admin.h"
#include "served.h"
#include "store/sqlite_note_store.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// In UTC this is 2023-11-14T22:13:20, the time the listings below expect.
constexpr std::int64_t kNow = 1'700'000'000;

class AdminTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test uses a null store.
  void SetUp() override {
    auto opened = open_sqlite_note_store(":memory:");
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
  }

  // An error fails the test with its message and becomes an empty string; a test that expects an
  // error calls run_admin directly.
  std::string run(AdminCommand command) {
    auto out = run_admin(command, *store, kNow);
    EXPECT_TRUE(out) << out.error().message;
    return out.value_or("");
  }

  std::unique_ptr<NoteStore> store;
};

TEST_F(AdminTest, ListsOpenReportsWithTheirTextDefused) {
  EXPECT_EQ(run({.kind = AdminCommand::Kind::reports}), "No open reports.\n");
  ASSERT_TRUE(served::insert_report(
      *store, ReportRecord{.id = "r1",
                           .note_ids = {"n1", "n2"},
                           .reason = "spam",
                           .description = "see \x1b]0;owned\x07 and\nnext \xc2\x9b"
                                          "2J \xE2\x80\xAE"
                                          "detacilppa",
                           .reporter_email = "ann@example.org",
                           .created_at = kNow}));
  EXPECT_EQ(run({.kind = AdminCommand::Kind::reports}),
            "report r1  2023-11-14T22:13:20.000Z\n"
            "  reason:      spam\n"
            "  notes:       n1 n2\n"
            "  description: see \\u001b]0;owned\\u0007 and\n"
            "               next \\u009b2J \\u202edetacilppa\n"
            "  reporter:    ann@example.org\n"
            "  open:        no password given; the notes cannot be read\n\n");

  EXPECT_EQ(run({.kind = AdminCommand::Kind::resolve, .ids = {"r1"}}), "report r1 resolved\n");
  EXPECT_EQ(run({.kind = AdminCommand::Kind::reports}), "No open reports.\n");
  // The first resolve closed r1, so this one finds no open report.
  auto again = run_admin({.kind = AdminCommand::Kind::resolve, .ids = {"r1"}}, *store, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no open report r1");
}

TEST_F(AdminTest, ReportsGiveACommandThatOpensEachNote) {
  ASSERT_TRUE(served::insert_report(*store, {.id = "r1",
                                             .note_ids = {"n1", "n2"},
                                             .reason = "spam",
                                             .description = "look\n\nPassword: it's",
                                             .created_at = kNow}));
  const std::string listed =
      run({.kind = AdminCommand::Kind::reports, .public_url = "https://notes.example.org/"});
  // The client puts the password on a line of its own: it stays under the description.
  EXPECT_NE(listed.find("  description: look\n"
                        "\n"
                        "               Password: it's\n"),
            std::string::npos)
      << listed;
  // The address lost its trailing slash, so one slash stands before "view", and the apostrophe in
  // the password is quoted for the shell.
  EXPECT_NE(listed.find("  open:        quorrel --server 'https://notes.example.org' view "
                        "'https://notes.example.org/view/n1#it'\\''s'\n"
                        "  open:        quorrel --server 'https://notes.example.org' view "
                        "'https://notes.example.org/view/n2#it'\\''s'\n"),
            std::string::npos)
      << listed;
}

TEST(ReportedPassword, IsWhatTheClientPutIntoTheDescription) {
  EXPECT_EQ(reported_password("Password: a b"), "a b");
  EXPECT_EQ(reported_password("Spam\n\nPassword: x"), "x");
  // A label with nothing after it means an empty password, which is not the same as none.
  EXPECT_EQ(reported_password("Password: "), "");
  EXPECT_EQ(reported_password("Spam link"), std::nullopt);
  EXPECT_EQ(reported_password(std::nullopt), std::nullopt);
}

TEST_F(AdminTest, TakedownSaysWhatItFoundForEachNote) {
  NoteRecord note{.id = "live", .encrypted_content = "AAAA", .salt = "AAAA", .nonce = "AAAA"};
  ASSERT_TRUE(served::insert_note(*store, note, hash_token("t")));
  EXPECT_EQ(run({.kind = AdminCommand::Kind::takedown, .ids = {"live", "typo"}, .reason = "abuse"}),
            "live: erased; answers 410 from now on\n"
            "typo: no such note (mistyped?); recorded, answers 410 from now on\n");
  // Asks the store itself, since the printed line alone would not prove that the note is gone.
  EXPECT_EQ(served::view_note(*store, "live", kNow)->status, ViewOutcome::Status::gone);
}

TEST_F(AdminTest, ListsContactMessages) {
  EXPECT_EQ(run({.kind = AdminCommand::Kind::messages}), "No contact messages.\n");
  ASSERT_TRUE(served::insert_contact(*store, ContactRecord{.id = "c1",
                                                           .name = "Ann",
                                                           .email = "ann@example.org",
                                                           .subject = "Hi",
                                                           .message = "Hello\tthere\nBye",
                                                           .created_at = kNow}));
  // The tab is kept as it is, and "Bye" is indented by 2 + 8 + 1 = 11 spaces to stand under
  // "Hello".
  EXPECT_EQ(run({.kind = AdminCommand::Kind::messages}),
            "message c1  2023-11-14T22:13:20.000Z\n"
            "  from:    Ann <ann@example.org>\n"
            "  subject: Hi\n"
            "  message: Hello\tthere\n"
            "           Bye\n\n");
}

}  // namespace
}  // namespace server
