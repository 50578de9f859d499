// The counts a view shows while batches of counts are written under it:
// whether a read saw a batch is decided by the read's snapshot and the
// batch's transaction, and nothing is counted twice or lost.

#include "view_counts.h"

#include <gtest/gtest.h>

#include <stop_token>

namespace server::pg {
namespace {

// A snapshot taken while transaction `running` had not committed, and one
// taken after it had.
Snapshot before(std::uint64_t running) {
  return Snapshot{.xmin = running, .xmax = running + 1, .in_progress = {running}};
}
Snapshot after(std::uint64_t committed) {
  return Snapshot{.xmin = committed + 1, .xmax = committed + 1, .in_progress = {}};
}

TEST(Snapshot, ParsesTheTextFormAndTellsWhatItSees) {
  const auto snapshot = Snapshot::parse("10:20:12,15");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->xmin, 10u);
  EXPECT_EQ(snapshot->xmax, 20u);
  EXPECT_EQ(snapshot->in_progress, (std::vector<std::uint64_t>{12, 15}));
  EXPECT_TRUE(snapshot->sees(9));
  EXPECT_TRUE(snapshot->sees(13));
  EXPECT_FALSE(snapshot->sees(12));
  EXPECT_FALSE(snapshot->sees(20));
  EXPECT_TRUE(Snapshot::parse("7:7:"));
  for (const char* bad : {"", "7", "7:8", "x:8:", "7:8:1,", "7:8:1;2"}) {
    EXPECT_FALSE(Snapshot::parse(bad)) << bad;
  }
}

// One batch of 3 views of "a", in transaction 100, and reads that start
// and end around it: each shows the count the database holds for it plus
// the views it does not hold.
TEST(ViewCounts, AReadAddsTheBatchesItsSnapshotDidNotSee) {
  ViewCounts counts;
  const std::stop_source stop;
  for (std::int64_t shown = 1; shown <= 3; ++shown) {
    EXPECT_EQ(counts.count_view(counts.begin_read(), "a", 0, after(1)), shown);
  }
  const std::uint64_t before_the_batch = counts.begin_read();
  auto batch = counts.next_batch(stop.get_token(), std::chrono::milliseconds(0), 1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->ids, std::vector<std::string>{"a"});
  EXPECT_EQ(batch->views, std::vector<std::int64_t>{3});
  counts.writing(batch->number, 100);
  const std::uint64_t while_writing = counts.begin_read();
  // Read while the batch was running: the database still held 0.
  EXPECT_EQ(counts.count_view(while_writing, "a", 0, before(100)), 4);
  counts.written(batch->number);
  // Sent before the batch ended, but read after it committed: 3 are held.
  EXPECT_EQ(counts.count_view(before_the_batch, "a", 3, after(100)), 5);
  // Sent after it ended: whatever it read holds the batch.
  EXPECT_EQ(counts.count_view(counts.begin_read(), "a", 3, after(100)), 6);
}

TEST(ViewCounts, ABatchNotWrittenIsWrittenWithTheNext) {
  ViewCounts counts;
  const std::stop_source stop;
  counts.count_view(counts.begin_read(), "a", 0, after(1));
  counts.count_view(counts.begin_read(), "b", 5, after(1));
  const std::uint64_t open_read = counts.begin_read();
  auto first = counts.next_batch(stop.get_token(), std::chrono::milliseconds(0), 1);
  ASSERT_TRUE(first);
  counts.writing(first->number, 200);
  EXPECT_EQ(counts.waiting(), 0u);
  counts.failed(first->number);
  EXPECT_EQ(counts.waiting(), 2u);
  // The failed batch's views are waiting again, counted once.
  EXPECT_EQ(counts.count_view(open_read, "a", 0, after(200)), 2);
  auto second = counts.next_batch(stop.get_token(), std::chrono::milliseconds(0), 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second->views, (std::vector<std::int64_t>{2, 1}));
}

TEST(ViewCounts, AStoppedWaitWithNothingToWriteGivesNoBatch) {
  ViewCounts counts;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(counts.next_batch(stop.get_token(), std::chrono::milliseconds(0), 1));
}

}  // namespace
}  // namespace server::pg
