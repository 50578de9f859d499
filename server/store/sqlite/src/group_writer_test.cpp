#include "group_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace server::sqlite {
namespace {

using test_support::TempDir;

Write insert(std::string name) {
  return [name = std::move(name)](Database& db) -> Result<Effect> {
    auto lease = db.cached("INSERT INTO names (name) VALUES (?1)");
    if (!lease) return fail(lease.error());
    (**lease).bind(1, name);
    if (auto done = (**lease).run(); !done) return fail(done.error());
    return Effect::kept;
  };
}

// A database at `path` in write-ahead logging mode, with a table of names
// whose column is of type `column`.
Result<Database> names_database(const std::string& path, const std::string& column) {
  auto opened = Database::open(path);
  if (!opened) return opened;
  auto made = opened->exec("PRAGMA journal_mode = WAL; CREATE TABLE names (name " + column + ");");
  if (!made) return fail(made.error());
  return opened;
}

// A group the writer runs until the test releases it, so that the writes
// queued meanwhile wait together for the next group.
class HeldGroup {
 public:
  HeldGroup(GroupWriter& writer, Write write)
      : thread_([this, &writer, write = std::move(write)] {
          outcome_ = writer.commit([&](Database& db) -> Result<Effect> {
            entered_.count_down();
            release_.wait();
            return write(db);
          });
        }) {
    entered_.wait();
  }
  HeldGroup(const HeldGroup&) = delete;
  HeldGroup& operator=(const HeldGroup&) = delete;
  ~HeldGroup() { (void)release(); }

  // Lets the group end, and gives its outcome.
  Result<void> release() {
    if (!released_) {
      released_ = true;
      release_.count_down();
      thread_.join();
    }
    return outcome_;
  }

 private:
  std::latch entered_{1};
  std::latch release_{1};
  bool released_ = false;
  Result<void> outcome_;
  std::jthread thread_;  // last: it uses everything above
};

// Writes queued while the writer is busy share the next group, and a write
// failing in it is undone alone. Writes no caller waits for gather until a
// waiting write starts a group (or kPostedDelay passes).
TEST(GroupWriter, AFailingWriteFailsAloneInItsGroup) {
  TempDir dir;
  const std::string path = dir.file("names.db");
  {
    auto opened = names_database(path, "TEXT UNIQUE");
    ASSERT_TRUE(opened) << opened.error().message;
    int groups = 0;
    GroupWriter writer(std::move(*opened), [&](bool committed) { groups += committed ? 1 : 0; });

    HeldGroup busy(writer, insert("first"));
    writer.post(insert("second"));
    writer.post(insert("first"));  // taken: fails, alone
    writer.post(insert("third"));
    ASSERT_TRUE(busy.release());
    ASSERT_TRUE(writer.commit(insert("fourth")));
    auto failed = writer.commit(insert("second"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("UNIQUE"), std::string::npos);
    // The three posted while the writer was busy made one group, alone or
    // with "fourth".
    EXPECT_GE(groups, 3);
    EXPECT_LE(groups, 4);
  }
  auto db = Database::open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_text("SELECT group_concat(name, ' ') FROM names ORDER BY rowid"),
            "first second third fourth");
}

// A write told of later learns its outcome once its group is on disk, and
// fails alone like any other.
TEST(GroupWriter, AWriteToldOfLaterLearnsItsOutcomeOnceOnDisk) {
  TempDir dir;
  const std::string path = dir.file("names.db");
  auto opened = names_database(path, "TEXT UNIQUE");
  ASSERT_TRUE(opened) << opened.error().message;
  auto reader = Database::open(path);
  ASSERT_TRUE(reader);
  GroupWriter writer(std::move(*opened), [](bool) {});
  std::promise<std::int64_t> rows_when_told;
  std::promise<std::string> second_told;
  writer.commit_then(insert("once"), [&](Result<void> outcome) {
    EXPECT_TRUE(outcome);
    rows_when_told.set_value(reader->query_integer("SELECT count(*) FROM names").value_or(-1));
  });
  writer.commit_then(insert("once"), [&](Result<void> outcome) {
    second_told.set_value(outcome ? "" : outcome.error().message);
  });
  EXPECT_EQ(rows_when_told.get_future().get(), 1);
  EXPECT_NE(second_told.get_future().get().find("UNIQUE"), std::string::npos);
}

// A posted write reaches the disk by itself, with no waiting write to
// start its group.
TEST(GroupWriter, APostedWriteIsCommittedWithoutAWaitingOne) {
  TempDir dir;
  const std::string path = dir.file("names.db");
  auto opened = names_database(path, "TEXT");
  ASSERT_TRUE(opened) << opened.error().message;
  GroupWriter writer(std::move(*opened), [](bool) {});
  writer.post(insert("posted"));

  auto reader = Database::open(path);
  ASSERT_TRUE(reader);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reader->query_integer("SELECT count(*) FROM names") != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPostedDelay);
  }
  EXPECT_EQ(reader->query_integer("SELECT count(*) FROM names"), 1);
}

// A database that cannot grow fails each write of a group as storage_full,
// once, and takes writes again as soon as there is room.
TEST(GroupWriter, AFullDatabaseFailsEachWriteAsStorageFull) {
  TempDir dir;
  auto opened = names_database(dir.file("names.db"), "TEXT");
  ASSERT_TRUE(opened) << opened.error().message;
  auto pages = opened->query_integer("PRAGMA page_count");
  ASSERT_TRUE(pages);
  ASSERT_TRUE(opened->exec("PRAGMA max_page_count = " + std::to_string(*pages)));
  GroupWriter writer(std::move(*opened), [](bool) {});

  std::vector<Result<void>> outcomes(3);
  HeldGroup busy(writer, insert(std::string(100000, 'a')));
  std::jthread second([&] { outcomes[1] = writer.commit(insert(std::string(100000, 'b'))); });
  std::jthread third([&] { outcomes[2] = writer.commit(insert(std::string(100000, 'c'))); });
  while (writer.queued() < 2) std::this_thread::yield();  // both wait for the next group
  outcomes[0] = busy.release();
  second.join();
  third.join();
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::storage_full) << outcome.error().message;
  }
  ASSERT_TRUE(writer.commit([](Database& db) -> Result<Effect> {
    if (auto done = db.exec("PRAGMA max_page_count = 1000000"); !done) return fail(done.error());
    return Effect::kept;
  }));
  EXPECT_TRUE(writer.commit(insert(std::string(100000, 'd'))));
}

// Each write waits for the database no longer than its deadline, however
// many groups or another process's lock stand before it; one not begun by
// then is not run at all.
TEST(GroupWriter, AWriteWaitsNoLongerThanItsDeadline) {
  using namespace std::chrono_literals;
  using Clock = GroupWriter::Clock;
  TempDir dir;
  const std::string path = dir.file("names.db");
  auto opened = names_database(path, "TEXT");
  ASSERT_TRUE(opened) << opened.error().message;
  GroupWriter writer(std::move(*opened), [](bool) {});

  // Behind a group that takes long.
  HeldGroup busy(writer, insert("slow"));
  std::promise<Result<void>> late;
  const auto due = Clock::now() + 50ms;
  writer.commit_then(
      insert("late"), [&](Result<void> outcome) { late.set_value(std::move(outcome)); }, due);
  while (Clock::now() < due) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(busy.release());
  auto outcome = late.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::unavailable) << outcome.error().message;

  // Behind another process's lock, which outlasts every deadline; the
  // database's own busy timeout (five seconds) is far longer.
  auto other = Database::open(path);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
  const auto start = Clock::now();
  std::vector<Clock::duration> took(3);
  {
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < took.size(); ++i) {
      writers.emplace_back([&, i] {
        auto locked = writer.commit(insert("locked"), start + (i + 1) * 300ms);
        took[i] = Clock::now() - start;
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error().kind, ErrorKind::unavailable);
      });
    }
  }
  for (std::size_t i = 0; i < took.size(); ++i) {
    EXPECT_GE(took[i], (i + 1) * 300ms) << i;
    EXPECT_LT(took[i], (i + 1) * 300ms + 1s) << i;
  }
  ASSERT_TRUE(other->exec("ROLLBACK"));
  ASSERT_TRUE(writer.commit(insert("after")));
  EXPECT_EQ(other->query_text("SELECT group_concat(name, ' ') FROM names ORDER BY rowid"),
            "slow after");
}

}  // namespace
}  // namespace server::sqlite
