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
#include "samples.h"
#include "served.h"
#include "store/shared_texts.h"

namespace server {

namespace {

using Status = ViewOutcome::Status;

}  // namespace

// Opens a fresh store for each test. `subject` owns it and `store` only borrows the pointer, so
// `subject.store` must not be replaced while a test runs. A failed assertion here keeps the test
// body from running.
void NoteStoreTest::SetUp() {
  subject = GetParam().open();
  ASSERT_TRUE(subject.store);
  store = subject.store.get();
}

::testing::AssertionResult NoteStoreTest::insert(const NoteRecord& note, std::string_view token) {
  auto inserted = served::insert_note(*store, note, hash_token(token));
  if (!inserted) return ::testing::AssertionFailure() << inserted.error().message;
  if (!*inserted) return ::testing::AssertionFailure() << "the ID " << note.id << " was taken";
  return ::testing::AssertionSuccess();
}

// The default time is given here and not in the header, so only the tests below this definition
// may leave it out. A failed call is recorded as a test failure and then reads as `missing`, so a
// test that expects `missing` still fails.
Status NoteStoreTest::view(std::string_view id, std::int64_t now = kNow) {
  auto outcome = served::view_note(*store, std::string(id), now);
  EXPECT_TRUE(outcome) << outcome.error().message;
  return outcome ? outcome->status : Status::missing;
}

// Like `view`, records a failed call as a test failure and then falls back to `missing`. The token
// is given in plain form and hashed here, as `insert` does.
DeleteOutcome NoteStoreTest::remove(std::string_view id, std::string_view token,
                                    std::int64_t now = kNow) {
  auto outcome = served::delete_note(*store, std::string(id), hash_token(token), now);
  EXPECT_TRUE(outcome) << outcome.error().message;
  return outcome.value_or(DeleteOutcome::missing);
}

namespace {

TEST_P(NoteStoreTest, ViewReturnsTheNoteAsStoredAndCountsEachView) {
  NoteRecord note = sample_note("note-1");
  note.expires_at = kNow + 3600;
  note.max_views = 5;
  ASSERT_TRUE(insert(note));

  auto first = served::view_note(*store, "note-1", kNow);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->status, Status::shown);
  // The record returned already includes the view being served, so the first view shows 1, not 0.
  // Everything else must come back exactly as it was inserted.
  NoteRecord expected = note;
  expected.view_count = 1;
  EXPECT_EQ(first->note, expected);

  auto second = served::view_note(*store, "note-1", kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->note.view_count, 2);
  EXPECT_EQ(store->count_notes(), 1);
  EXPECT_TRUE(store->ping());
}

// Every serving call, whatever it finds, tells its completion exactly once:
// the service answers a request from it, and a second answer, or none,
// would break the connection it serves.
TEST_P(NoteStoreTest, EachServingCallCompletesExactlyOnce) {
  NoteRecord once = sample_note("once");
  once.max_views = 1;
  ASSERT_TRUE(insert(once));
  ASSERT_TRUE(insert(sample_note("open"), "right"));
  const ContactRecord contact = sample_contact();
  const ReportRecord report{.id = "report-1", .note_ids = {"open"}, .reason = "spam"};

  served::Told<bool> inserted, taken;
  served::Told<ViewOutcome> shown, last, gone, missing, refused;
  served::Told<DeleteOutcome> wrong_token, deleted;
  served::Told<void> reported, contacted;
  // The calls from here on are started without waiting for one another, so several may be in
  // flight at once. They are chosen so that none depends on another's result: the insert of "open"
  // finds its ID taken, and the delete of "open" carries the wrong token.
  store->insert_note(std::make_shared<const NoteRecord>(sample_note("new")), hash_token("t"),
                     inserted.done());
  store->insert_note(std::make_shared<const NoteRecord>(sample_note("open")), hash_token("t"),
                     taken.done());
  store->view_note("open", kNow, {}, shown.done());
  store->view_note("once", kNow, {}, last.done());
  store->view_note("nothing-here", kNow, {}, missing.done());
  store->view_note(
      "open", kNow, [](std::size_t) { return false; }, refused.done());
  store->delete_note("open", hash_token("wrong"), kNow, wrong_token.done());
  store->insert_report(report, reported.done());
  store->insert_contact(contact, contacted.done());

  EXPECT_EQ(inserted.wait(), true);
  EXPECT_EQ(taken.wait(), false);
  auto seen = shown.wait();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->status, Status::shown);
  auto seen_last = last.wait();
  ASSERT_TRUE(seen_last) << seen_last.error().message;
  EXPECT_EQ(seen_last->status, Status::shown);
  EXPECT_EQ(missing.wait()->status, Status::missing);
  // A refusal by the gate arrives as an error, not as a status, so the result itself is false.
  EXPECT_FALSE(refused.wait());
  EXPECT_EQ(wrong_token.wait(), DeleteOutcome::wrong_token);
  EXPECT_TRUE(reported.wait());
  EXPECT_TRUE(contacted.wait());
  // After the last view erased it.
  store->view_note("once", kNow, {}, gone.done());
  EXPECT_EQ(gone.wait()->status, Status::gone);
  // Deleted only after the waits above, since the earlier views of "open" must still find the
  // note.
  store->delete_note("open", hash_token("right"), kNow, deleted.done());
  EXPECT_EQ(deleted.wait(), DeleteOutcome::deleted);

  // A later write passes through the same store: a second completion of
  // any call above would have come by the time it is done.
  ASSERT_TRUE(insert(sample_note("later")));
  for (const int times : {inserted.times(), taken.times(), shown.times(), last.times(),
                          gone.times(), missing.times(), refused.times(), wrong_token.times(),
                          deleted.times(), reported.times(), contacted.times()}) {
    EXPECT_EQ(times, 1);
  }
}

TEST_P(NoteStoreTest, StoredBytesAreTheSealedValuesOfStoredNotes) {
  EXPECT_EQ(store->stored_bytes(), 0);
  const NoteRecord note = sample_note("a");
  insert(note);
  insert(sample_note("b"));
  // Only these three fields count towards the size; the ID and the token hash do not. Doubling the
  // sum for two notes relies on the samples having fields of the same size whatever their ID.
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
  auto last = served::view_note(*store, "limited", kNow);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, Status::shown);
  // The last view is served with its full text and a count equal to the limit, although the note
  // is already erased by then.
  EXPECT_EQ(last->note.view_count, 3);
  EXPECT_EQ(last->text(), note.encrypted_content);
  EXPECT_EQ(store->count_notes(), 0);  // erased in the step that served it
  EXPECT_EQ(view("limited"), Status::gone);
  // The token is the right one, but an erased note has nothing left to delete, so the answer is
  // `gone` and not `deleted`.
  EXPECT_EQ(remove("limited", "token"), DeleteOutcome::gone);
}

// Views of a large note in flight share one copy of its text; a view after
// the note was deleted, erased by its last view, or taken down never gets it.
TEST_P(NoteStoreTest, ViewsOfALargeNoteShareOneTextWhileTheNoteLasts) {
  // Just past `kMinBytes`, so that the text counts as large. Every seventh byte is then changed to
  // a varying letter (index 0 gives 'a', 7 gives 'h', 28 gives 'c'), so that pieces put together
  // in the wrong order would show in the comparison.
  std::string large(SharedTexts::kMinBytes + 3, 'A');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  enum class End { deleted, last_view, taken_down };
  for (const End end : {End::deleted, End::last_view, End::taken_down}) {
    // Each way to end gets its own ID, "large-0" to "large-2", because a note that has ended can
    // leave its ID unusable for the next round.
    NoteRecord note = sample_note("large-" + std::to_string(static_cast<int>(end)));
    note.encrypted_content = large;
    // Three views: two are taken at once below, which leaves exactly one to erase the note in the
    // `last_view` case.
    if (end == End::last_view) note.max_views = 3;
    ASSERT_TRUE(insert(note, "right"));
    auto first = served::view_note(*store, note.id, kNow);
    auto second = served::view_note(*store, note.id, kNow);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->status, Status::shown);
    ASSERT_EQ(second->status, Status::shown);
    EXPECT_EQ(first->text(), large);
    // A large text travels only in `shared_text`, and the record's own field stays empty. Callers
    // must read it through `text()`, which works for both forms.
    EXPECT_TRUE(first->note.encrypted_content.empty());
    EXPECT_EQ(first->shared_text, second->shared_text) << "two copies of one text";
    EXPECT_EQ(second->note.view_count, 2);

    // The first two views still hold the text as the note ends.
    Status later = Status::missing;
    // Only a delete by token leaves the ID `missing`, the value `later` starts with. The last view
    // and a takedown both leave it `gone`.
    switch (end) {
      case End::deleted:
        EXPECT_EQ(remove(note.id, "right"), DeleteOutcome::deleted);
        break;
      case End::last_view: {
        auto last = served::view_note(*store, note.id, kNow);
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
    auto after = served::view_note(*store, note.id, kNow);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->status, later);
    // `first` and `second` keep the text alive, so a lookup by ID alone could still find it. The
    // state of the note must decide, not whether a copy is still in memory.
    EXPECT_FALSE(after->shared_text);
    // Ending the note does not pull the text from under a view that already has it.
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
  // Crosses a short and a large text with no limit and a limit of one view, which covers the
  // different paths a view may take.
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
    // Notes each size it is asked about. Only the last one is checked below, so a store may ask
    // more than once for one view, as long as its final question gives the real size.
    const NoteStore::ViewGate refuse = [&](std::size_t bytes) {
      asked.push_back(bytes);
      return false;
    };
    auto refused = served::view_note(*store, c.id, kNow, refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::unavailable);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), c.text_bytes);

    asked.clear();
    const NoteStore::ViewGate admit = [&](std::size_t bytes) {
      asked.push_back(bytes);
      return true;
    };
    auto shown = served::view_note(*store, c.id, kNow, admit);
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_EQ(shown->status, Status::shown);
    EXPECT_EQ(shown->note.view_count, 1) << "the refused view was counted";
    EXPECT_EQ(shown->text(), note.encrypted_content);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), c.text_bytes);
    // Confirms the count from the other side: a note limited to one view was used up by the
    // admitted view, while an unlimited one can still be shown.
    EXPECT_EQ(view(c.id), c.max_views ? Status::gone : Status::shown);
  }
  // Nothing to show, nothing to ask.
  bool asked = false;
  // The assignment inside the gate both records that it was called and admits the view, so a gate
  // asked by mistake would not change the status, only `asked`.
  auto missing =
      served::view_note(*store, "nothing-here", kNow, [&](std::size_t) { return asked = true; });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, Status::missing);
  EXPECT_FALSE(asked);
}

TEST_P(NoteStoreTest, NoteExpiresAtItsExpiryTime) {
  NoteRecord note = sample_note("expiring");
  note.expires_at = kNow + 86400;
  ASSERT_TRUE(insert(note));
  // The expiry time itself is already too late: with `expires_at` at kNow + 86400, the second
  // before it still shows the note and that very second does not.
  EXPECT_EQ(view("expiring", kNow + 86399), Status::shown);
  EXPECT_EQ(view("expiring", kNow + 86400), Status::gone);
  // Gone for good, even if the clock were to step back.
  EXPECT_EQ(view("expiring", kNow), Status::gone);
}

TEST_P(NoteStoreTest, ViewCountBeyondTheRecordsRangeSaturates) {
  NoteRecord note = sample_note("popular");
  ASSERT_TRUE(insert(note));
  // Set directly, since no test could reach this count by viewing. The value is one below the
  // largest 32-bit number, so the first view reaches 2147483647 and the next two, which would pass
  // it, must stay there. The view must also still succeed.
  subject.sql("UPDATE notes SET view_count = 2147483646 WHERE id = 'popular'");
  for (int i = 0; i < 3; ++i) {
    auto outcome = served::view_note(*store, "popular", kNow);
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
        auto outcome = served::view_note(*store, "contended", kNow);
        if (outcome && outcome->status == Status::shown) ++shown;
        if (outcome && outcome->status == Status::gone) ++gone;
      }
    });
  }
  for (auto& viewer : viewers) viewer.join();
  // Eight threads make 10 calls each, 80 in all: 5 are shown and the other 75 must find the note
  // gone. A call that failed adds to neither number, so an error under contention also breaks
  // these sums.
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
  // Two threads use each store, so views compete both within one store and across the two.
  // Together they ask 32 times for a note that allows 10.
  for (NoteStore* each : {store, other->get(), store, other->get()}) {
    // `each` is copied because the loop variable changes while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before those variables go
    // away.
    viewers.emplace_back([&, each] {
      for (int i = 0; i < 8; ++i) {
        auto outcome = served::view_note(*each, "shared", kNow);
        if (outcome && outcome->status == Status::shown) ++shown;
      }
    });
  }
  for (auto& viewer : viewers) viewer.join();
  EXPECT_EQ(shown, 10);
  auto seen = served::view_note(**other, "shared", kNow);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, Status::gone);

  ASSERT_TRUE(insert(sample_note("deleted-elsewhere"), "right"));
  auto deleted = served::delete_note(**other, "deleted-elsewhere", hash_token("right"), kNow);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, DeleteOutcome::deleted);
  // The delete went through the other store, so this one must not answer from anything it
  // remembers itself.
  EXPECT_EQ(view("deleted-elsewhere"), Status::missing);
}

TEST_P(NoteStoreTest, IdsOfLiveAndRetiredNotesAreNotReused) {
  NoteRecord note = sample_note("taken");
  note.max_views = 1;
  ASSERT_TRUE(insert(note));
  auto again = served::insert_note(*store, sample_note("taken"), hash_token("other"));
  // A taken ID is not an error: the call succeeds and its value is false. That is why the result
  // is checked first and its value after.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  EXPECT_EQ(view("taken"), Status::shown);  // the last view retires it
  again = served::insert_note(*store, sample_note("taken"), hash_token("other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_P(NoteStoreTest, DeleteNeedsTheRightToken) {
  ASSERT_TRUE(insert(sample_note("owned"), "right"));
  EXPECT_EQ(remove("owned", "wrong"), DeleteOutcome::wrong_token);
  EXPECT_EQ(remove("owned", ""), DeleteOutcome::wrong_token);
  // Neither failed attempt may have changed the note. The empty token counts as a wrong one like
  // any other.
  EXPECT_EQ(view("owned"), Status::shown);
  EXPECT_EQ(remove("owned", "right"), DeleteOutcome::deleted);
  EXPECT_EQ(view("owned"), Status::missing);
  // A deleted note leaves no trace, so repeating the delete with the right token finds nothing,
  // unlike a note that expired or was used up.
  EXPECT_EQ(remove("owned", "right"), DeleteOutcome::missing);
}

TEST_P(NoteStoreTest, DeletingAnExpiredNoteFindsItGone) {
  NoteRecord note = sample_note("stale");
  note.expires_at = kNow + 10;
  ASSERT_TRUE(insert(note, "right"));
  // Deleting follows the same boundary as viewing: at the expiry time itself the note is gone,
  // even though no purge has run and the token is right.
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
  // The purge runs at exactly the expiry time of "expired", which must already count. "lasting"
  // has 3540 seconds left and "forever" has no expiry set here, so just one note is erased.
  EXPECT_EQ(purged->expired_notes, 1);
  EXPECT_FALSE(purged->skipped);
  EXPECT_EQ(view("expired", kNow + 60), Status::gone);
  EXPECT_EQ(view("lasting", kNow + 60), Status::shown);
  EXPECT_EQ(view("forever", kNow + 60), Status::shown);

  purged = store->purge(kNow + 60 + kTombstoneSeconds);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->forgotten_tombstones, 1);
  // Once the tombstone is forgotten the ID reads as `missing` instead of `gone`, as if the note
  // had never been there.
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
  auto reused = served::insert_note(*store, sample_note("reported"), hash_token("t"));
  ASSERT_TRUE(reused);
  EXPECT_FALSE(*reused);

  // Ordinary tombstones are forgotten after a while; takedowns are not.
  ASSERT_TRUE(store->purge(kNow + 2 * kTombstoneSeconds));
  EXPECT_EQ(view("reported", kNow + 2 * kTombstoneSeconds), Status::gone);

  EXPECT_EQ(store->take_down("reported", "again", kNow), TakedownOutcome::already_gone);
  EXPECT_EQ(store->take_down("never-existed", "spam", kNow), TakedownOutcome::unknown);
  // Taking down an ID the store has never seen still blocks it: `unknown` tells the caller there
  // was no note, yet the ID now reads as gone.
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
  // Inserted in reverse, so that the list below can only match if the store orders reports itself
  // rather than by arrival. The repeated "b" in the first report must also come back in its place.
  ASSERT_TRUE(served::insert_report(*store, second));
  ASSERT_TRUE(served::insert_report(*store, first));
  auto open = store->open_reports();
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(*open, (std::vector{first, second}));

  EXPECT_EQ(store->resolve_report("report-1", kNow + 5), true);
  // False covers both a report already resolved and one that does not exist, so only the call that
  // really closes a report gets true.
  EXPECT_EQ(store->resolve_report("report-1", kNow + 6), false);
  EXPECT_EQ(store->resolve_report("no-such-report", kNow + 6), false);
  EXPECT_EQ(store->open_reports(), (std::vector{second}));

  const ContactRecord message = sample_contact();
  ASSERT_TRUE(served::insert_contact(*store, message));
  EXPECT_EQ(store->contact_messages(), (std::vector{message}));
}

// What `admin copy` writes: every row of a batch once, with its count and
// token hash as kept, and a row whose ID is kept already left as it is, so
// that writing the batch again writes nothing.
TEST_P(NoteStoreTest, CopiedRowsAreWrittenOnceAndKeptRowsStay) {
  const NoteRecord kept = sample_note("a-kept");
  ASSERT_TRUE(insert(kept));
  NoteRecord copied = sample_note("b-copied");
  copied.view_count = 3;
  copied.max_views = 5;
  NoteRecord clash = sample_note("a-kept");
  clash.encrypted_content = "b3RoZXIgc2VhbGVkIGNvbnRlbnQ=";
  CopyBatch batch;
  batch.notes = {{.note = clash, .token_hash = hash_token("other")},
                 {.note = copied, .token_hash = hash_token("copied")}};
  batch.tombstones = {{.id = "c-gone", .gone_at = kNow, .takedown_reason = "spam"}};
  const ReportRecord report{.id = "report-1", .note_ids = {"b-copied"}, .reason = "spam"};
  batch.reports = {{.report = report, .resolved_at = std::nullopt}};
  const ContactRecord contact = sample_contact();
  batch.contacts = {contact};

  // Five rows go in and four are new: the copied note, the tombstone, the report and the message.
  // The clashing note is skipped without failing the batch.
  EXPECT_EQ(store->write_rows(batch), 4);
  EXPECT_EQ(store->write_rows(batch), 0);

  auto notes = store->read_rows(CopyTable::notes, "", 10);
  ASSERT_TRUE(notes) << notes.error().message;
  ASSERT_EQ(notes->notes.size(), 2u);
  // The kept note still has its own content, not that of the clashing row.
  EXPECT_EQ(notes->notes[0].note, kept);
  EXPECT_EQ(notes->notes[1].note, copied);
  EXPECT_EQ(notes->notes[1].token_hash, hash_token("copied"));
  auto shown = served::view_note(*store, "b-copied", kNow);
  ASSERT_TRUE(shown) << shown.error().message;
  // Counting goes on from the copied count: 3 views before the copy, so this one is the fourth.
  EXPECT_EQ(shown->note.view_count, 4);
  EXPECT_EQ(view("c-gone", kNow + 2 * kTombstoneSeconds), Status::gone);
  EXPECT_EQ(store->open_reports(), (std::vector{report}));
  EXPECT_EQ(store->contact_messages(), (std::vector{contact}));
  // The token hash of the clashing row must not have replaced the kept one, or the copy would hand
  // the note to another token.
  EXPECT_EQ(remove("a-kept", "other"), DeleteOutcome::wrong_token);
}

}  // namespace
}  // namespace server
