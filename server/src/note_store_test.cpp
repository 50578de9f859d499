/*
 * Exercises NoteStore through its public calls with the clock passed in as a number, so expiry and
 * purging are tested without waiting. The fixture cases each start from an empty in-memory
 * database, put notes in through insert, and probe them through view and remove. A view changes
 * what it looks at, since it is counted and may use the note up, so the order of calls within a
 * case matters. The NoteStoreFile cases work in a temporary directory instead, because they need a
 * database that outlives one store or a file that cannot be opened.
 */
#include "note_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "temp_dir.h"

namespace server {
namespace {

using test_support::TempDir;

using Status = ViewOutcome::Status;
// The base time in seconds. Cases move time by passing kNow plus an offset; nothing here reads the
// real clock.
constexpr std::int64_t kNow = 1'700'000'000;

// Sets neither an expiry nor a view limit, so a case adds just the limit it is about, and a note
// used as is never runs out.
NoteRecord sample_note(std::string id) {
  return NoteRecord{
      .id = std::move(id),
      .encrypted_content = "c2VhbGVkIGNvbnRlbnQgb2YgYSBub3Rl",
      .salt = "AAECAwQFBgcICQoLDA0ODw==",
      .nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
      .content_type = app::models::ContentType::plaintext,
      .created_at = kNow,
  };
}

class NoteStoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each case, so no note leaks from one to the next. A
  // fatal failure here also keeps the test body from running with a null store.
  void SetUp() override {
    auto opened = NoteStore::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
  }

  // Two checks, because insert_note answers in two layers: the result says whether the call
  // worked, the bool inside whether the note was stored. A taken id gives a successful result
  // holding false.
  void insert(const NoteRecord& note, std::string_view token = "token") {
    auto inserted = store->insert_note(note, hash_token(token));
    ASSERT_TRUE(inserted) << inserted.error().message;
    ASSERT_TRUE(*inserted);
  }

  // This is a real view and counts against max_views. After a store error it records the failure
  // and returns missing, so the caller's comparison can still run.
  Status view(std::string_view id, std::int64_t now = kNow) {
    auto outcome = store->view_note(id, now);
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? outcome->status : Status::missing;
  }

  // Hashes the token the same way insert does, so a case can use the same plain text on both
  // sides.
  DeleteOutcome remove(std::string_view id, std::string_view token, std::int64_t now = kNow) {
    auto outcome = store->delete_note(id, hash_token(token), now);
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome.value_or(DeleteOutcome::missing);
  }

  std::unique_ptr<NoteStore> store;
};

TEST_F(NoteStoreTest, ViewReturnsTheNoteAsStoredAndCountsEachView) {
  NoteRecord note = sample_note("note-1");
  note.expires_at = kNow + 3600;
  note.max_views = 5;
  insert(note);

  auto first = store->view_note("note-1", kNow);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, Status::shown);
  // The returned count already includes the view being made, so the first view reports 1, not the
  // 0 it was stored with.
  NoteRecord expected = note;
  expected.view_count = 1;
  EXPECT_EQ(first->note, expected);

  auto second = store->view_note("note-1", kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->note.view_count, 2);
}

TEST_F(NoteStoreTest, UnknownIdIsMissing) {
  EXPECT_EQ(view("nothing-here"), Status::missing);
}

TEST_F(NoteStoreTest, LastPermittedViewIsShownOnceThenTheNoteIsGone) {
  NoteRecord note = sample_note("limited");
  note.max_views = 3;
  insert(note);
  EXPECT_EQ(view("limited"), Status::shown);
  EXPECT_EQ(view("limited"), Status::shown);
  // The third of three views goes to the store directly, to check that the last one still carries
  // the content. After it the note is gone even to a delete with the right token.
  auto last = store->view_note("limited", kNow);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, Status::shown);
  EXPECT_EQ(last->note.view_count, 3);
  EXPECT_EQ(last->note.encrypted_content, note.encrypted_content);
  EXPECT_EQ(view("limited"), Status::gone);
  EXPECT_EQ(remove("limited", "token"), DeleteOutcome::gone);
}

TEST_F(NoteStoreTest, NoteExpiresAtItsExpiryTime) {
  NoteRecord note = sample_note("expiring");
  note.expires_at = kNow + 86400;
  insert(note);
  // The expiry second itself is already too late: 86399 seconds in, the note is shown; at 86400 it
  // is gone.
  EXPECT_EQ(view("expiring", kNow + 86399), Status::shown);
  EXPECT_EQ(view("expiring", kNow + 86400), Status::gone);
  // Gone for good, even if the clock were to step back.
  EXPECT_EQ(view("expiring", kNow), Status::gone);
}

TEST_F(NoteStoreTest, ConcurrentViewsNeverExceedTheLimit) {
  NoteRecord note = sample_note("contended");
  note.max_views = 5;
  insert(note);
  std::atomic<int> shown = 0;
  std::atomic<int> gone = 0;
  std::vector<std::thread> viewers;
  // Eight threads with ten views each make 80 calls against a limit of 5, so 5 are shown and 75
  // find the note gone. A failed call raises neither counter, so the two totals also show that no
  // call failed.
  for (int t = 0; t < 8; ++t) {
    viewers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto outcome = store->view_note("contended", kNow);
        if (outcome && outcome->status == Status::shown) ++shown;
        if (outcome && outcome->status == Status::gone) ++gone;
      }
    });
  }
  for (auto& viewer : viewers) viewer.join();
  EXPECT_EQ(shown, 5);
  EXPECT_EQ(gone, 75);
}

TEST_F(NoteStoreTest, IdsOfLiveAndRetiredNotesAreNotReused) {
  NoteRecord note = sample_note("taken");
  note.max_views = 1;
  insert(note);
  auto again = store->insert_note(sample_note("taken"), hash_token("other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // An id stays taken after its note is used up: the insert below still returns false, as it did
  // while the note was live.
  EXPECT_EQ(view("taken"), Status::shown);  // the last view retires it
  again = store->insert_note(sample_note("taken"), hash_token("other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(NoteStoreTest, DeleteNeedsTheRightToken) {
  insert(sample_note("owned"), "right");
  // A refused delete must leave the note as it was, which the view after it confirms. A deleted
  // note then reads as missing, unlike an expired or used-up one, which reads as gone.
  EXPECT_EQ(remove("owned", "wrong"), DeleteOutcome::wrong_token);
  EXPECT_EQ(remove("owned", ""), DeleteOutcome::wrong_token);
  EXPECT_EQ(view("owned"), Status::shown);
  EXPECT_EQ(remove("owned", "right"), DeleteOutcome::deleted);
  EXPECT_EQ(view("owned"), Status::missing);
  EXPECT_EQ(remove("owned", "right"), DeleteOutcome::missing);
}

TEST_F(NoteStoreTest, DeletingAnExpiredNoteFindsItGone) {
  NoteRecord note = sample_note("stale");
  note.expires_at = kNow + 10;
  insert(note, "right");
  // No purge or view has run before this, so the delete itself has to notice the expiry and answer
  // gone rather than deleted.
  EXPECT_EQ(remove("stale", "right", kNow + 10), DeleteOutcome::gone);
  EXPECT_EQ(view("stale", kNow + 10), Status::gone);
}

TEST_F(NoteStoreTest, PurgeErasesExpiredNotesAndLaterForgetsThem) {
  NoteRecord expired = sample_note("expired");
  expired.expires_at = kNow + 60;
  NoteRecord lasting = sample_note("lasting");
  lasting.expires_at = kNow + 3600;
  insert(expired);
  insert(lasting);
  insert(sample_note("forever"));

  // Purging at exactly the expiry second already takes the note, which still answers gone
  // afterwards. The notes with a later expiry or none are untouched.
  auto purged = store->purge(kNow + 60);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->expired_notes, 1);
  EXPECT_EQ(view("expired", kNow + 60), Status::gone);
  EXPECT_EQ(view("lasting", kNow + 60), Status::shown);
  EXPECT_EQ(view("forever", kNow + 60), Status::shown);

  // The first purge ran at kNow + 60, so this is exactly kTombstoneSeconds later, when the trace
  // of the expired note is dropped and its id turns from gone to missing.
  purged = store->purge(kNow + 60 + kTombstoneSeconds);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->forgotten_tombstones, 1);
  EXPECT_EQ(view("expired", kNow + 60 + kTombstoneSeconds), Status::missing);
}

TEST(NoteStoreFile, KeepsNotesReportsAndMessagesAcrossReopening) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  {
    auto store = NoteStore::open(path);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->insert_note(sample_note("kept"), hash_token("t")));
    // Notes a and b do not exist in this store, and a is listed twice; the report must be accepted
    // and kept just so.
    ASSERT_TRUE((*store)->insert_report(ReportRecord{
        .id = "report-1", .note_ids = {"a", "b", "a"}, .reason = "spam", .created_at = kNow}));
    ASSERT_TRUE((*store)->insert_contact(ContactRecord{.id = "contact-1",
                                                       .name = "Ann",
                                                       .email = "ann@example.org",
                                                       .subject = "Hi",
                                                       .message = "Hello",
                                                       .created_at = kNow}));
  }
  // The block above has closed the first store, so what is read from here on comes from the file.
  auto store = NoteStore::open(path);
  ASSERT_TRUE(store) << store.error().message;
  auto outcome = (*store)->view_note("kept", kNow);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, Status::shown);

  // A second, plain connection reads the tables directly. Ordering by position shows that the
  // repeated id kept its own place.
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db->query_text("SELECT group_concat(note_id, ',') FROM "
                           "(SELECT note_id FROM report_notes ORDER BY position)"),
            "a,b,a");
  EXPECT_EQ(db->query_text("SELECT subject FROM contact_messages WHERE id = 'contact-1'"), "Hi");
}

TEST(NoteStoreFile, RefusesWhatItCannotUse) {
  TempDir dir;
  const std::string newer = dir.file("newer.db");
  {
    auto db = sqlite::Database::open(newer);
    ASSERT_TRUE(db);
    // user_version is an integer SQLite keeps in the file for the application's use. The store
    // must refuse a version it does not know and name it in the message.
    ASSERT_TRUE(db->exec("PRAGMA user_version = 99"));
  }
  auto opened = NoteStore::open(newer);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("schema version 99"), std::string::npos);

  const std::string not_a_database = dir.file("text.db");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store opens it.
  std::ofstream(not_a_database) << "this is a text file, not a database, and it is long enough";
  EXPECT_FALSE(NoteStore::open(not_a_database));

  // SQLite can create a missing file but not a missing directory.
  EXPECT_FALSE(NoteStore::open(dir.file("no-such-directory/notes.db")));
}

}  // namespace
}  // namespace server
