#include "store/sqlite_note_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "connections.h"
#include "group_writer.h"
#include "note_store_cases.h"
#include "samples.h"
#include "served.h"
#include "sqlite.h"
#include "support/temp_dir.h"

namespace server {
namespace {

using test_support::TempDir;

using Status = ViewOutcome::Status;

StoreUnderTest open_sqlite() {
  auto dir = std::make_shared<TempDir>();
  const std::string path = dir->file("notes.db");
  auto store = open_sqlite_note_store(path);
  EXPECT_TRUE(store) << store.error().message;
  if (!store) return {};
  return StoreUnderTest{
      .store = std::move(*store),
      .open_another = [path] { return open_sqlite_note_store(path); },
      .sql =
          [path](const std::string& sql) {
            auto db = sqlite::Database::open(path);
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->exec(sql));
          },
      .keep_alive = dir,
  };
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NoteStoreTest,
                         ::testing::Values(StoreBackend{"Sqlite", open_sqlite}), backend_name);

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SqliteNoteStore, KeepsNotesReportsAndMessagesAcrossReopening) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  {
    auto store = open_sqlite_note_store(path);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(served::insert_note(**store, sample_note("kept"), hash_token("t")));
    ASSERT_TRUE(served::insert_report(
        **store,
        ReportRecord{
            .id = "report-1", .note_ids = {"a", "b", "a"}, .reason = "spam", .created_at = kNow}));
  }
  auto store = open_sqlite_note_store(path);
  ASSERT_TRUE(store) << store.error().message;
  auto outcome = served::view_note(**store, "kept", kNow);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, Status::shown);
  auto reports = (*store)->open_reports();
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ(reports->front().note_ids, (std::vector<std::string>{"a", "b", "a"}));

  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_text("PRAGMA journal_mode"), "wal");
}

// Content is read apart from its row, straight into the note: every size
// comes back whole, around the short-string and page boundaries, whether the
// view is served by a reader (no view limit) or by the writer (a limit).
TEST(SqliteNoteStore, ContentOfEverySizeReadsBackWhole) {
  TempDir dir;
  auto store = open_sqlite_note_store(dir.file("notes.db"));
  ASSERT_TRUE(store) << store.error().message;
  int next = 0;
  for (const std::size_t size : {1, 15, 16, 17, 28, 29, 30, 31, 4000, 4096, 4097, 70000}) {
    for (const bool limited : {false, true}) {
      std::string content(size, 'x');
      for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>('A' + (i * 7 + size) % 26);
      NoteRecord note = sample_note("n" + std::to_string(next++), content);
      if (limited) note.max_views = 3;
      ASSERT_TRUE(served::insert_note(**store, note, hash_token("t")));
      const auto viewed = served::view_note(**store, note.id, kNow);
      ASSERT_TRUE(viewed) << viewed.error().message;
      EXPECT_EQ(viewed->text(), content) << size << (limited ? " limited" : "");
    }
  }
}

// Erased ciphertext must leave the write-ahead log as well as the main file:
// secure_delete alone overwrites only the main file's copy, while the log
// keeps every page version written since the last checkpoint. The checkpoint
// follows the erasing writes shortly, with the store still open.
TEST(SqliteNoteStore, ErasedContentLeavesNoTraceInTheDatabaseFiles) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  auto store = open_sqlite_note_store(path);
  ASSERT_TRUE(store) << store.error().message;

  // A small note and one spilling onto overflow pages, each gone a different way.
  const std::string burned(40, 'B');
  std::string deleted;
  for (int i = 0; i < 400; ++i) deleted += "DeletedNoteText";
  NoteRecord once = sample_note("burned", burned);
  once.max_views = 1;
  ASSERT_TRUE(served::insert_note(**store, once, hash_token("t")));
  ASSERT_TRUE(served::insert_note(**store, sample_note("deleted", deleted), hash_token("t")));
  ASSERT_TRUE(
      served::insert_note(**store, sample_note("taken-down", "TakenDownText"), hash_token("t")));
  ASSERT_EQ(served::view_note(**store, "burned", kNow)->status, Status::shown);
  ASSERT_EQ(served::delete_note(**store, "deleted", hash_token("t"), kNow), DeleteOutcome::deleted);
  ASSERT_EQ((*store)->take_down("taken-down", "abuse", kNow), TakedownOutcome::erased);

  const auto traces = [&] {
    const std::string files = read_file(path) + read_file(path + "-wal");
    return std::vector<bool>{files.find(burned) != std::string::npos,
                             files.find("DeletedNoteTextDeletedNoteText") != std::string::npos,
                             files.find("TakenDownText") != std::string::npos};
  };
  const std::vector<bool> none(3, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (traces() != none && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(sqlite::kCheckpointDelay);
  }
  EXPECT_EQ(traces(), none) << "burned, deleted, taken down";
}

// Many threads at once: writes share groups yet each answers for itself,
// and views of a note without a view limit, counted without waiting for
// the disk, still show every count once and all reach the disk by closing.
TEST(SqliteNoteStore, ConcurrentWritesAndViewsEachAnswerForThemselves) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  constexpr int kThreads = 8;
  constexpr int kViews = 40;
  std::vector<std::int32_t> counts;
  {
    auto store = open_sqlite_note_store(path);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(served::insert_note(**store, sample_note("popular"), hash_token("t")));
    std::mutex mutex;
    int claimed = 0;
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        auto own = served::insert_note(**store, sample_note("own-" + std::to_string(thread)),
                                       hash_token("t"));
        auto contested = served::insert_note(**store, sample_note("contested"), hash_token("t"));
        std::vector<std::int32_t> seen;
        for (int view = 0; view < kViews; ++view) {
          auto outcome = served::view_note(**store, "popular", kNow);
          if (outcome && outcome->status == Status::shown) seen.push_back(outcome->note.view_count);
        }
        std::lock_guard lock(mutex);
        EXPECT_TRUE(own && *own);
        if (contested && *contested) ++claimed;
        counts.insert(counts.end(), seen.begin(), seen.end());
      });
    }
    threads.clear();
    EXPECT_EQ(claimed, 1);
  }
  std::ranges::sort(counts);
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads * kViews));
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int>(i) + 1);

  auto store = open_sqlite_note_store(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(served::view_note(**store, "popular", kNow)->note.view_count, kThreads * kViews + 1);
  EXPECT_EQ((*store)->count_notes(), kThreads + 2);
}

// A note of each kind, and each serving call's own.
void insert_serving_sample(NoteStore& store) {
  NoteRecord limited = sample_note("limited");
  limited.max_views = 2;
  ASSERT_TRUE(served::insert_note(store, sample_note("open"), hash_token("t")));
  ASSERT_TRUE(served::insert_note(store, limited, hash_token("t")));
  ASSERT_TRUE(served::insert_note(store, sample_note("doomed"), hash_token("t")));
}

// While another connection holds the database's write lock, the writer
// waits for it on its own thread: every serving call returns to its caller
// at once, a view needing no write is even answered, and the rest complete
// once the lock is let go.
TEST(SqliteNoteStore, ServingCallsNeverWaitOnTheCallerWhileTheWriterIsHeld) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  auto store = open_sqlite_note_store(path, {.timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(store) << store.error().message;
  insert_serving_sample(**store);
  auto holder = sqlite::Database::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));

  served::Told<bool> inserted;
  served::Told<ViewOutcome> open, limited;
  served::Told<DeleteOutcome> deleted;
  served::Told<void> reported, contacted;
  (*store)->insert_note(std::make_shared<const NoteRecord>(sample_note("new")), hash_token("t"),
                        inserted.done());
  (*store)->view_note("limited", kNow, {}, limited.done());
  (*store)->delete_note("doomed", hash_token("t"), kNow, deleted.done());
  (*store)->insert_report({.id = "r", .note_ids = {"open"}, .reason = "spam", .created_at = kNow},
                          reported.done());
  (*store)->insert_contact(sample_contact(), contacted.done());
  for (const int times :
       {inserted.times(), limited.times(), deleted.times(), reported.times(), contacted.times()}) {
    EXPECT_EQ(times, 0) << "completed while the lock was held";
  }
  (*store)->view_note("open", kNow, {}, open.done());
  EXPECT_EQ(open.wait()->status, Status::shown);

  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_EQ(inserted.wait(), true);
  auto seen = limited.wait();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->note.view_count, 1);
  EXPECT_EQ(deleted.wait(), DeleteOutcome::deleted);
  EXPECT_TRUE(reported.wait());
  EXPECT_TRUE(contacted.wait());
}

// Views whose gates the test holds: each keeps a reader busy, on a thread of
// its own, until released.
class BusyReaders {
 public:
  BusyReaders(NoteStore& store, std::string id, std::size_t count) : entered_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      viewers_.emplace_back([this, &store, id] {
        const auto gate = [this](std::size_t) {
          entered_.count_down();
          release_.wait();
          return true;
        };
        served::Told<ViewOutcome> told;
        store.view_note(id, kNow, gate, told.done());
        auto outcome = told.wait();
        std::lock_guard lock(mutex_);
        shown_ += outcome && outcome->status == Status::shown ? 1 : 0;
      });
    }
    entered_.wait();
  }
  ~BusyReaders() { release(); }

  // Lets every held view end; how many were shown.
  int release() {
    release_.count_down();
    viewers_.clear();
    return shown_;
  }

 private:
  std::latch entered_;
  std::latch release_{1};
  std::mutex mutex_;
  int shown_ = 0;
  std::vector<std::jthread> viewers_;
};

// With every reader busy, a view is queued rather than waited for, and the
// thread giving a reader back runs it.
TEST(SqliteNoteStore, AReadQueuedBehindBusyReadersRunsWhenOneIsGivenBack) {
  TempDir dir;
  auto store = open_sqlite_note_store(dir.file("notes.db"), {.timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(store) << store.error().message;
  insert_serving_sample(**store);
  BusyReaders busy(**store, "open", sqlite::kReaders);
  served::Told<ViewOutcome> queued;
  (*store)->view_note("open", kNow, {}, queued.done());
  EXPECT_EQ(queued.times(), 0) << "ran with every reader busy";
  EXPECT_EQ(busy.release(), static_cast<int>(sqlite::kReaders));
  auto seen = queued.wait();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->status, Status::shown);
}

// A view still queued at its deadline fails as unavailable, though no
// reader came back to tell it so.
TEST(SqliteNoteStore, AReadStillQueuedAtItsDeadlineFailsUnavailable) {
  TempDir dir;
  auto store =
      open_sqlite_note_store(dir.file("notes.db"), {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(store) << store.error().message;
  insert_serving_sample(**store);
  BusyReaders busy(**store, "open", sqlite::kReaders);
  auto late = served::view_note(**store, "open", kNow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::unavailable) << late.error().message;
  EXPECT_EQ(busy.release(), static_cast<int>(sqlite::kReaders));
}

// A database of the schema before view counts moved to their own table keeps
// its counts, and counts on from them, and its notes' bytes are counted once
// on the way; an erased note takes its count and its bytes along.
TEST(SqliteNoteStore, CountsAndBytesCarryOverFromTheEarlierSchema) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  {
    auto store = open_sqlite_note_store(path);
    ASSERT_TRUE(store) << store.error().message;
    NoteRecord limited = sample_note("limited");
    limited.max_views = 5;
    ASSERT_TRUE(served::insert_note(**store, sample_note("open"), hash_token("t")));
    ASSERT_TRUE(served::insert_note(**store, limited, hash_token("t")));
  }
  {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "DROP TRIGGER stored_bytes_in; DROP TRIGGER stored_bytes_out; DROP TABLE stored_bytes; "
        "DROP TABLE note_views; UPDATE notes SET view_count = 3; PRAGMA user_version = 2"));
  }
  auto store = open_sqlite_note_store(path);
  ASSERT_TRUE(store) << store.error().message;
  const NoteRecord sample = sample_note("size");
  const auto one = static_cast<std::int64_t>(sample.encrypted_content.size() + sample.salt.size() +
                                             sample.nonce.size());
  EXPECT_EQ((*store)->stored_bytes(), 2 * one);
  for (const char* id : {"open", "limited"}) {
    EXPECT_EQ(served::view_note(**store, id, kNow)->note.view_count, 4) << id;
    EXPECT_EQ(served::view_note(**store, id, kNow)->note.view_count, 5) << id;
  }
  EXPECT_EQ(served::view_note(**store, "limited", kNow)->status, Status::gone);
  ASSERT_EQ(served::delete_note(**store, "open", hash_token("t"), kNow), DeleteOutcome::deleted);
  EXPECT_EQ((*store)->stored_bytes(), 0);
  store->reset();
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_integer("SELECT count(*) FROM note_views"), 0);
}

TEST(SqliteNoteStore, RefusesWhatItCannotUse) {
  TempDir dir;
  const std::string newer = dir.file("newer.db");
  {
    auto db = sqlite::Database::open(newer);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA user_version = 99"));
  }
  auto opened = open_sqlite_note_store(newer);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("schema version 99"), std::string::npos);

  const std::string not_a_database = dir.file("text.db");
  std::ofstream(not_a_database) << "this is a text file, not a database, and it is long enough";
  EXPECT_FALSE(open_sqlite_note_store(not_a_database));

  EXPECT_FALSE(open_sqlite_note_store(dir.file("no-such-directory/notes.db")));

  // Told not to create, it leaves a file of something else as it found it.
  const std::string other = dir.file("other.db");
  {
    auto db = sqlite::Database::open(other);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE things (x)"));
  }
  auto refused = open_sqlite_note_store(other, {.create = false});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("holds no notes tables"), std::string::npos);
  auto db = sqlite::Database::open(other);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_integer("SELECT count(*) FROM sqlite_schema"), 1);
  EXPECT_EQ(db->query_text("PRAGMA journal_mode"), "delete");
}

// Another process with the database open is seen whichever path names it,
// a symbolic link included, and no longer once it has closed it.
TEST(SqliteNoteStore, AnotherProcessWithTheDatabaseOpenIsSeenThroughALink) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  const std::string link = dir.file("link.db");
  ASSERT_TRUE(open_sqlite_note_store(path));
  std::filesystem::create_symlink(path, link);
  int opened[2];
  int release[2];
  ASSERT_EQ(pipe(opened), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(opened[0]);
    close(release[1]);  // so that the parent closing its end is seen
    auto store = open_sqlite_note_store(path);
    const char ready = store ? 'y' : 'n';
    (void)!write(opened[1], &ready, 1);
    char done;
    (void)!read(release[0], &done, 1);  // until the parent closes its end
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(opened[1]);
  close(release[0]);
  char ready = 0;
  ASSERT_EQ(read(opened[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  for (const auto& name : {path, link}) {
    auto store = open_sqlite_note_store(name);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ((*store)->open_elsewhere(), true) << name;
  }
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto store = open_sqlite_note_store(link);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->open_elsewhere(), false);
  close(opened[0]);
}

// A database the service can only read would fail every write later: it is
// refused at once. Root may write any file, so the check runs in a child
// that gives up root first.
// A content type neither known one (written by something else) is an error,
// never shown as if it were Markdown. PostgreSQL's schema refuses such a
// value in the first place; SQLite's does too unless told to look away.
TEST(SqliteNoteStore, AnUnknownStoredContentTypeIsAnError) {
  StoreUnderTest subject = open_sqlite();
  ASSERT_TRUE(served::insert_note(*subject.store, sample_note("odd-type"), hash_token("t")));
  subject.sql(
      "PRAGMA ignore_check_constraints = ON; "
      "UPDATE notes SET content_type = 'html' WHERE id = 'odd-type'");
  auto outcome = served::view_note(*subject.store, "odd-type", kNow);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("content type is unknown: 'html'"), std::string::npos);
}

TEST(SqliteNoteStore, RefusesADatabaseItCanOnlyRead) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  ASSERT_TRUE(open_sqlite_note_store(path));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // The folder stays writable, so SQLite's companion files can be made.
  ASSERT_EQ(chmod(std::filesystem::path(path).parent_path().c_str(), 0777), 0);

  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    }
    auto opened = open_sqlite_note_store(path);
    if (opened) _exit(1);
    _exit(opened.error().message.find("can only be read") != std::string::npos ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: another error, 3: could not drop root";
}

}  // namespace
}  // namespace server
