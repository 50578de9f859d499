/*
 * Copies between two SQLite databases in a temporary directory and checks both the summary text
 * and the rows themselves. The fixture fills the source with live notes, tombstones, reports and a
 * contact message, and leaves the destination empty. The first test copies, uses the new store as
 * the service would and copies again; the second starts from a destination that already holds one
 * batch. Reading both stores back shows rows that differ even when the counts agree.
 */
#include "ops/store_copy.h"

#include <gtest/gtest.h>

#include "served.h"
#include "store/sqlite_note_store.h"
#include "support/temp_dir.h"

namespace server {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// Uses EXPECT because ASSERT returns without a value, which a function with a result cannot do. On
// failure the caller gets null and has to check for it, as SetUp does.
std::unique_ptr<NoteStore> open_store(const std::string& path) {
  auto opened = open_sqlite_note_store(path);
  EXPECT_TRUE(opened) << opened.error().message;
  return opened ? std::move(*opened) : nullptr;
}

NoteRecord note(std::string id, std::optional<std::int32_t> max_views = std::nullopt) {
  return {.id = std::move(id),
          .encrypted_content = "AAAA",
          .salt = "AAAA",
          .nonce = "AAAA",
          .created_at = kNow,
          .expires_at = kNow + 3600,
          .max_views = max_views};
}

// Every row of every table of `store`, for comparing two stores.
CopyBatch all_rows(NoteStore& store) {
  CopyBatch all;
  for (auto table :
       {CopyTable::notes, CopyTable::tombstones, CopyTable::reports, CopyTable::contacts}) {
    // The empty ID starts at the first row, and 1000 is far above the fixture's row counts, so one
    // read takes the whole table. A larger fixture would need a loop like the one in copy_store.
    auto rows = store.read_rows(table, "", 1000);
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) continue;
    all.notes.insert(all.notes.end(), rows->notes.begin(), rows->notes.end());
    all.tombstones.insert(all.tombstones.end(), rows->tombstones.begin(), rows->tombstones.end());
    all.reports.insert(all.reports.end(), rows->reports.begin(), rows->reports.end());
    all.contacts.insert(all.contacts.end(), rows->contacts.begin(), rows->contacts.end());
  }
  return all;
}

// Compares rows by position, so both stores must return a table in the same order. Sizes are
// asserted before each loop because a shorter `right` would otherwise be indexed past its end. A
// failed ASSERT ends only this function, not the test that called it.
void expect_same(NoteStore& a, NoteStore& b) {
  const CopyBatch left = all_rows(a);
  const CopyBatch right = all_rows(b);
  ASSERT_EQ(left.notes.size(), right.notes.size());
  for (std::size_t i = 0; i < left.notes.size(); ++i) {
    EXPECT_EQ(left.notes[i].note, right.notes[i].note);
    EXPECT_EQ(left.notes[i].token_hash, right.notes[i].token_hash);
  }
  ASSERT_EQ(left.tombstones.size(), right.tombstones.size());
  for (std::size_t i = 0; i < left.tombstones.size(); ++i) {
    EXPECT_EQ(left.tombstones[i].id, right.tombstones[i].id);
    EXPECT_EQ(left.tombstones[i].gone_at, right.tombstones[i].gone_at);
    EXPECT_EQ(left.tombstones[i].takedown_reason, right.tombstones[i].takedown_reason);
  }
  ASSERT_EQ(left.reports.size(), right.reports.size());
  for (std::size_t i = 0; i < left.reports.size(); ++i) {
    EXPECT_EQ(left.reports[i].report, right.reports[i].report);
    EXPECT_EQ(left.reports[i].resolved_at, right.reports[i].resolved_at);
  }
  EXPECT_EQ(left.contacts, right.contacts);
}

class StoreCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    from = open_store(dir.file("from.db"));
    to = open_store(dir.file("to.db"));
    ASSERT_TRUE(from && to);
    // Five notes (one viewed twice), an expired-and-purged one and a
    // takedown (tombstones), an open and a resolved report, a message.
    for (const char* id : {"n1", "n2", "n3", "n4", "n5", "old", "bad"}) {
      ASSERT_TRUE(served::insert_note(*from, note(id, 5), hash_token(std::string("token-") + id)));
    }
    ASSERT_TRUE(served::view_note(*from, "n2", kNow));
    ASSERT_TRUE(served::view_note(*from, "n2", kNow));
    ASSERT_TRUE(from->take_down("bad", "phishing", kNow));
    // The purge time is 3600 seconds past the notes' expiry. Six purged notes and the one taken
    // down make the seven tombstones the first test expects.
    ASSERT_TRUE(from->purge(kNow + 7200));  // every note expired: all become tombstones
    for (const char* id : {"n1", "n2", "n3", "n4", "n5"}) {
      NoteRecord fresh = note(std::string("live-") + id);
      fresh.expires_at = std::nullopt;
      ASSERT_TRUE(served::insert_note(*from, fresh, hash_token(std::string("token-") + id)));
    }
    // One view here, so the copy carries a count of 1 and the view made in the first test brings
    // it to 2.
    ASSERT_TRUE(served::view_note(*from, "live-n2", kNow));
    ASSERT_TRUE(served::insert_report(*from, {.id = "r1",
                                              .note_ids = {"live-n1", "live-n2"},
                                              .reason = "spam",
                                              .description = "Password: pw",
                                              .created_at = kNow}));
    ASSERT_TRUE(served::insert_report(
        *from, {.id = "r2", .note_ids = {}, .reason = "x", .created_at = kNow}));
    ASSERT_TRUE(from->resolve_report("r2", kNow + 1));
    ASSERT_TRUE(served::insert_contact(*from, {.id = "c1",
                                               .name = "Ann",
                                               .email = "ann@example.org",
                                               .subject = "hi",
                                               .message = "hello",
                                               .created_at = kNow}));
  }

  // Declared before the stores so that it outlives them: members are destroyed in reverse order,
  // and the databases close first.
  test_support::TempDir dir;
  std::unique_ptr<NoteStore> from;
  std::unique_ptr<NoteStore> to;
};

TEST_F(StoreCopyTest, CopiesEveryRowAsKeptAndAgainCopiesNothing) {
  // Two rows a batch make the copy go through several rounds: five notes come as 2, 2 and 1, then
  // an empty read ends the table.
  auto copied = copy_store(*from, *to, {.batch_rows = 2});
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(*copied,
            "notes: 5 read, 5 copied, 0 already there\n"
            "tombstones: 7 read, 7 copied, 0 already there\n"
            "reports: 2 read, 2 copied, 0 already there\n"
            "contact messages: 1 read, 1 copied, 0 already there\n");
  expect_same(*from, *to);

  // The old tokens and IDs behave as before in the new store.
  EXPECT_EQ(served::delete_note(*to, "live-n3", hash_token("token-n1"), kNow),
            DeleteOutcome::wrong_token);
  // Deletes the note from the destination only. The source still has it, which is why the second
  // copy below brings one note back.
  EXPECT_EQ(served::delete_note(*to, "live-n3", hash_token("token-n3"), kNow),
            DeleteOutcome::deleted);
  EXPECT_EQ(served::view_note(*to, "live-n2", kNow)->note.view_count, 2);
  EXPECT_EQ(served::view_note(*to, "bad", kNow)->status, ViewOutcome::Status::gone);
  EXPECT_EQ(to->open_reports()->size(), 1u);

  auto again = copy_store(*from, *to);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again,
            "notes: 5 read, 1 copied, 4 already there\n"  // the note deleted meanwhile
            "tombstones: 7 read, 0 copied, 7 already there\n"
            "reports: 2 read, 0 copied, 2 already there\n"
            "contact messages: 1 read, 0 copied, 1 already there\n");
}

TEST_F(StoreCopyTest, ResumesAfterAnInterruption) {
  // As if a copy had stopped after its first batch of notes.
  auto first = from->read_rows(CopyTable::notes, "", 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(to->write_rows(*first), 2);
  // Starts again from the first note: of the first batch of three, two are already there and one
  // is written, then the last two follow, giving 3 copied.
  auto copied = copy_store(*from, *to, {.batch_rows = 3});
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_TRUE(copied->starts_with("notes: 5 read, 3 copied, 2 already there\n")) << *copied;
  expect_same(*from, *to);
}

}  // namespace
}  // namespace server
