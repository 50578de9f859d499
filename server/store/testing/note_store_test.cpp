// The store's behaviours, the same for every backend: note_store_cases.h.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "note_store_cases.h"
#include "store/shared_texts.h"

namespace server {

namespace {

using Status = ViewOutcome::Status;
constexpr std::int64_t kNow = 1'700'000'000;

NoteRecord sample_note(std::string id) {
  return NoteRecord{
      .id = std::move(id),
      .encrypted_content = "c2VhbGVkIGNvbnRlbnQgb2YgYSBub3Rl",
      .salt = "AAECAwQFBgcICQoLDA0ODw==",
      .nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
      .content_type = models::ContentType::plaintext,
      .created_at = kNow,
  };
}

}  // namespace

void NoteStoreTest::SetUp() {
  subject = GetParam().open();
  ASSERT_TRUE(subject.store);
  store = subject.store.get();
}

::testing::AssertionResult NoteStoreTest::insert(const NoteRecord& note, std::string_view token) {
  auto inserted = store->insert_note(note, hash_token(token));
  if (!inserted) return ::testing::AssertionFailure() << inserted.error().message;
  if (!*inserted) return ::testing::AssertionFailure() << "the ID " << note.id << " was taken";
  return ::testing::AssertionSuccess();
}

Status NoteStoreTest::view(std::string_view id, std::int64_t now = kNow) {
  auto outcome = store->view_note(id, now);
  EXPECT_TRUE(outcome) << outcome.error().message;
  return outcome ? outcome->status : Status::missing;
}

DeleteOutcome NoteStoreTest::remove(std::string_view id, std::string_view token,
                                    std::int64_t now = kNow) {
  auto outcome = store->delete_note(id, hash_token(token), now);
  EXPECT_TRUE(outcome) << outcome.error().message;
  return outcome.value_or(DeleteOutcome::missing);
}

namespace {

TEST_P(NoteStoreTest, ViewReturnsTheNoteAsStoredAndCountsEachView) {
  NoteRecord note = sample_note("note-1");
  note.expires_at = kNow + 3600;
  note.max_views = 5;
  ASSERT_TRUE(insert(note));

  auto first = store->view_note("note-1", kNow);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->status, Status::shown);
  NoteRecord expected = note;
  expected.view_count = 1;
  EXPECT_EQ(first->note, expected);

  auto second = store->view_note("note-1", kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->note.view_count, 2);
  EXPECT_EQ(store->count_notes(), 1);
  EXPECT_TRUE(store->ping());
}

// What insert_note_then tells its callback, in the order told; the calls may
// come later and on another thread.
class InsertAnswers {
 public:
  std::function<void(Result<bool>)> recorder() {
    return [this](Result<bool> answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      changed_.notify_all();
    };
  }
  // The answers once there are at least `count`, or all there are after a
  // generous wait.
  std::vector<Result<bool>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.size() >= count; });
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result<bool>> answers_;
};

// The insert the service makes: a new ID is stored and told true once, a
// taken one is told false once and leaves the stored note as it was.
TEST_P(NoteStoreTest, InsertNoteThenTellsOnceWhetherTheIdWasNew) {
  const NoteRecord note = sample_note("then-1");
  const TokenHash token = hash_token("token");
  InsertAnswers first;
  store->insert_note_then(note, token, first.recorder());
  const auto told_first = first.wait_for(1);
  ASSERT_EQ(told_first.size(), 1u);
  ASSERT_TRUE(told_first[0]) << told_first[0].error().message;
  EXPECT_TRUE(*told_first[0]);

  NoteRecord other = sample_note("then-1");
  other.encrypted_content = "b3RoZXIgc2VhbGVkIGNvbnRlbnQ=";
  const TokenHash other_token = hash_token("other");
  InsertAnswers second;
  store->insert_note_then(other, other_token, second.recorder());
  const auto told_second = second.wait_for(1);
  ASSERT_EQ(told_second.size(), 1u);
  ASSERT_TRUE(told_second[0]) << told_second[0].error().message;
  EXPECT_FALSE(*told_second[0]);

  // A later write passes through the same store: any second answer to
  // either insert would have come by the time it is done.
  ASSERT_TRUE(insert(sample_note("then-2")));
  EXPECT_EQ(first.wait_for(1).size(), 1u) << "told twice";
  EXPECT_EQ(second.wait_for(1).size(), 1u) << "told twice";

  auto shown = store->view_note("then-1", kNow);
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_EQ(shown->status, Status::shown);
  EXPECT_EQ(shown->text(), note.encrypted_content);
  EXPECT_EQ(remove("then-1", "other"), DeleteOutcome::wrong_token);
  EXPECT_EQ(remove("then-1", "token"), DeleteOutcome::deleted);
}

TEST_P(NoteStoreTest, StoredBytesAreTheSealedValuesOfStoredNotes) {
  EXPECT_EQ(store->stored_bytes(), 0);
  const NoteRecord note = sample_note("a");
  insert(note);
  insert(sample_note("b"));
  const auto one = static_cast<std::int64_t>(note.encrypted_content.size() + note.salt.size() +
                                             note.nonce.size());
  EXPECT_EQ(store->stored_bytes(), 2 * one);
  EXPECT_EQ(remove("a", "token"), DeleteOutcome::deleted);
  EXPECT_EQ(store->stored_bytes(), one);
}

TEST_P(NoteStoreTest, UnknownIdIsMissing) {
  EXPECT_EQ(view("nothing-here"), Status::missing);
}

TEST_P(NoteStoreTest, LastPermittedViewIsShownOnceThenTheNoteIsGone) {
  NoteRecord note = sample_note("limited");
  note.max_views = 3;
  ASSERT_TRUE(insert(note));
  EXPECT_EQ(view("limited"), Status::shown);
  EXPECT_EQ(view("limited"), Status::shown);
  auto last = store->view_note("limited", kNow);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, Status::shown);
  EXPECT_EQ(last->note.view_count, 3);
  EXPECT_EQ(last->text(), note.encrypted_content);
  EXPECT_EQ(store->count_notes(), 0);  // erased in the step that served it
  EXPECT_EQ(view("limited"), Status::gone);
  EXPECT_EQ(remove("limited", "token"), DeleteOutcome::gone);
}

// Views of a large note in flight share one copy of its text; a view after
// the note was deleted, erased by its last view, or taken down never gets it.
TEST_P(NoteStoreTest, ViewsOfALargeNoteShareOneTextWhileTheNoteLasts) {
  std::string large(SharedTexts::kMinBytes + 3, 'A');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  enum class End { deleted, last_view, taken_down };
  for (const End end : {End::deleted, End::last_view, End::taken_down}) {
    NoteRecord note = sample_note("large-" + std::to_string(static_cast<int>(end)));
    note.encrypted_content = large;
    if (end == End::last_view) note.max_views = 3;
    ASSERT_TRUE(insert(note, "right"));
    auto first = store->view_note(note.id, kNow);
    auto second = store->view_note(note.id, kNow);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->status, Status::shown);
    ASSERT_EQ(second->status, Status::shown);
    EXPECT_EQ(first->text(), large);
    EXPECT_TRUE(first->note.encrypted_content.empty());
    EXPECT_EQ(first->shared_text, second->shared_text) << "two copies of one text";
    EXPECT_EQ(second->note.view_count, 2);

    // The first two views still hold the text as the note ends.
    Status later = Status::missing;
    switch (end) {
      case End::deleted:
        EXPECT_EQ(remove(note.id, "right"), DeleteOutcome::deleted);
        break;
      case End::last_view: {
        auto last = store->view_note(note.id, kNow);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->status, Status::shown);
        EXPECT_EQ(last->text(), large);
        later = Status::gone;
        break;
      }
      case End::taken_down:
        EXPECT_EQ(store->take_down(note.id, "spam", kNow), TakedownOutcome::erased);
        later = Status::gone;
        break;
    }
    auto after = store->view_note(note.id, kNow);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->status, later);
    EXPECT_FALSE(after->shared_text);
    EXPECT_EQ(first->text(), large);
  }
}

// A view asks its gate with the size of the note's text before it counts
// the view: refused, it fails with nothing counted, on every path a view
// takes (a limited note's is written before it is shown, a large text is
// read apart).
TEST_P(NoteStoreTest, AViewItsGateRefusesCountsNothing) {
  struct Case {
    const char* id;
    std::size_t text_bytes;
    std::optional<std::int32_t> max_views;
  };
  const Case cases[] = {
      {"small", 40, std::nullopt},
      {"small-once", 40, 1},
      {"large", SharedTexts::kMinBytes + 5, std::nullopt},
      {"large-once", SharedTexts::kMinBytes + 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    NoteRecord note = sample_note(c.id);
    note.encrypted_content.assign(c.text_bytes, 'b');
    note.max_views = c.max_views;
    ASSERT_TRUE(insert(note));
    std::vector<std::size_t> asked;
    const NoteStore::ViewGate refuse = [&](std::size_t bytes) {
      asked.push_back(bytes);
      return false;
    };
    auto refused = store->view_note(c.id, kNow, refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::unavailable);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), c.text_bytes);

    asked.clear();
    const NoteStore::ViewGate admit = [&](std::size_t bytes) {
      asked.push_back(bytes);
      return true;
    };
    auto shown = store->view_note(c.id, kNow, admit);
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_EQ(shown->status, Status::shown);
    EXPECT_EQ(shown->note.view_count, 1) << "the refused view was counted";
    EXPECT_EQ(shown->text(), note.encrypted_content);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), c.text_bytes);
    EXPECT_EQ(view(c.id), c.max_views ? Status::gone : Status::shown);
  }
  // Nothing to show, nothing to ask.
  bool asked = false;
  auto missing = store->view_note("nothing-here", kNow, [&](std::size_t) { return asked = true; });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, Status::missing);
  EXPECT_FALSE(asked);
}

TEST_P(NoteStoreTest, NoteExpiresAtItsExpiryTime) {
  NoteRecord note = sample_note("expiring");
  note.expires_at = kNow + 86400;
  ASSERT_TRUE(insert(note));
  EXPECT_EQ(view("expiring", kNow + 86399), Status::shown);
  EXPECT_EQ(view("expiring", kNow + 86400), Status::gone);
  // Gone for good, even if the clock were to step back.
  EXPECT_EQ(view("expiring", kNow), Status::gone);
}

TEST_P(NoteStoreTest, ViewCountBeyondTheRecordsRangeSaturates) {
  NoteRecord note = sample_note("popular");
  ASSERT_TRUE(insert(note));
  subject.sql("UPDATE notes SET view_count = 2147483646 WHERE id = 'popular'");
  for (int i = 0; i < 3; ++i) {
    auto outcome = store->view_note("popular", kNow);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(outcome->status, Status::shown);
    EXPECT_EQ(outcome->note.view_count, std::numeric_limits<std::int32_t>::max());
  }
}

TEST_P(NoteStoreTest, ConcurrentViewsNeverExceedTheLimit) {
  NoteRecord note = sample_note("contended");
  note.max_views = 5;
  ASSERT_TRUE(insert(note));
  std::atomic<int> shown = 0;
  std::atomic<int> gone = 0;
  std::vector<std::thread> viewers;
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

TEST_P(NoteStoreTest, TwoStoresOnOneDatabaseShareEveryRule) {
  auto other = subject.open_another();
  ASSERT_TRUE(other) << other.error().message;
  NoteRecord note = sample_note("shared");
  note.max_views = 10;
  ASSERT_TRUE(insert(note));
  std::atomic<int> shown = 0;
  std::vector<std::thread> viewers;
  for (NoteStore* each : {store, other->get(), store, other->get()}) {
    viewers.emplace_back([&, each] {
      for (int i = 0; i < 8; ++i) {
        auto outcome = each->view_note("shared", kNow);
        if (outcome && outcome->status == Status::shown) ++shown;
      }
    });
  }
  for (auto& viewer : viewers) viewer.join();
  EXPECT_EQ(shown, 10);
  auto seen = (*other)->view_note("shared", kNow);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, Status::gone);

  ASSERT_TRUE(insert(sample_note("deleted-elsewhere"), "right"));
  auto deleted = (*other)->delete_note("deleted-elsewhere", hash_token("right"), kNow);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, DeleteOutcome::deleted);
  EXPECT_EQ(view("deleted-elsewhere"), Status::missing);
}

TEST_P(NoteStoreTest, IdsOfLiveAndRetiredNotesAreNotReused) {
  NoteRecord note = sample_note("taken");
  note.max_views = 1;
  ASSERT_TRUE(insert(note));
  auto again = store->insert_note(sample_note("taken"), hash_token("other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  EXPECT_EQ(view("taken"), Status::shown);  // the last view retires it
  again = store->insert_note(sample_note("taken"), hash_token("other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_P(NoteStoreTest, DeleteNeedsTheRightToken) {
  ASSERT_TRUE(insert(sample_note("owned"), "right"));
  EXPECT_EQ(remove("owned", "wrong"), DeleteOutcome::wrong_token);
  EXPECT_EQ(remove("owned", ""), DeleteOutcome::wrong_token);
  EXPECT_EQ(view("owned"), Status::shown);
  EXPECT_EQ(remove("owned", "right"), DeleteOutcome::deleted);
  EXPECT_EQ(view("owned"), Status::missing);
  EXPECT_EQ(remove("owned", "right"), DeleteOutcome::missing);
}

TEST_P(NoteStoreTest, DeletingAnExpiredNoteFindsItGone) {
  NoteRecord note = sample_note("stale");
  note.expires_at = kNow + 10;
  ASSERT_TRUE(insert(note, "right"));
  EXPECT_EQ(remove("stale", "right", kNow + 10), DeleteOutcome::gone);
  EXPECT_EQ(view("stale", kNow + 10), Status::gone);
}

TEST_P(NoteStoreTest, PurgeErasesExpiredNotesAndLaterForgetsThem) {
  NoteRecord expired = sample_note("expired");
  expired.expires_at = kNow + 60;
  NoteRecord lasting = sample_note("lasting");
  lasting.expires_at = kNow + 3600;
  ASSERT_TRUE(insert(expired));
  ASSERT_TRUE(insert(lasting));
  ASSERT_TRUE(insert(sample_note("forever")));

  auto purged = store->purge(kNow + 60);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(purged->expired_notes, 1);
  EXPECT_FALSE(purged->skipped);
  EXPECT_EQ(view("expired", kNow + 60), Status::gone);
  EXPECT_EQ(view("lasting", kNow + 60), Status::shown);
  EXPECT_EQ(view("forever", kNow + 60), Status::shown);

  purged = store->purge(kNow + 60 + kTombstoneSeconds);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->forgotten_tombstones, 1);
  EXPECT_EQ(view("expired", kNow + 60 + kTombstoneSeconds), Status::missing);
}

TEST_P(NoteStoreTest, TakedownErasesTheNoteAndItsIdStaysGoneForGood) {
  ASSERT_TRUE(insert(sample_note("reported"), "right"));
  auto taken = store->take_down("reported", "phishing", kNow);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, TakedownOutcome::erased);
  EXPECT_EQ(store->count_notes(), 0);
  EXPECT_EQ(view("reported"), Status::gone);
  EXPECT_EQ(remove("reported", "right"), DeleteOutcome::gone);
  auto reused = store->insert_note(sample_note("reported"), hash_token("t"));
  ASSERT_TRUE(reused);
  EXPECT_FALSE(*reused);

  // Ordinary tombstones are forgotten after a while; takedowns are not.
  ASSERT_TRUE(store->purge(kNow + 2 * kTombstoneSeconds));
  EXPECT_EQ(view("reported", kNow + 2 * kTombstoneSeconds), Status::gone);

  EXPECT_EQ(store->take_down("reported", "again", kNow), TakedownOutcome::already_gone);
  EXPECT_EQ(store->take_down("never-existed", "spam", kNow), TakedownOutcome::unknown);
  EXPECT_EQ(view("never-existed"), Status::gone);
}

TEST_P(NoteStoreTest, ReportsStayOpenUntilResolvedAndMessagesAreListed) {
  const ReportRecord first{.id = "report-1",
                           .note_ids = {"b", "a", "b"},
                           .reason = "spam",
                           .description = "line one\nline two",
                           .reporter_email = "ann@example.org",
                           .created_at = kNow};
  const ReportRecord second{
      .id = "report-2", .note_ids = {"c"}, .reason = "malware", .created_at = kNow + 1};
  ASSERT_TRUE(store->insert_report(second));
  ASSERT_TRUE(store->insert_report(first));
  auto open = store->open_reports();
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(*open, (std::vector{first, second}));

  EXPECT_EQ(store->resolve_report("report-1", kNow + 5), true);
  EXPECT_EQ(store->resolve_report("report-1", kNow + 6), false);
  EXPECT_EQ(store->resolve_report("no-such-report", kNow + 6), false);
  EXPECT_EQ(store->open_reports(), (std::vector{second}));

  const ContactRecord message{.id = "contact-1",
                              .name = "Ann",
                              .email = "ann@example.org",
                              .subject = "Hi",
                              .message = "Hello",
                              .created_at = kNow};
  ASSERT_TRUE(store->insert_contact(message));
  EXPECT_EQ(store->contact_messages(), (std::vector{message}));
}

}  // namespace
}  // namespace server
