#include "store/storage_gauge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace server {
namespace {

// A reservation counts against the cap from the moment it is taken, until
// it is given back or its note is stored.
TEST(StorageGauge, ReservationsCountAgainstTheCapUntilGivenBackOrStored) {
  StorageGauge gauge(1000);
  auto first = gauge.reserve(600);
  ASSERT_TRUE(first);
  EXPECT_FALSE(gauge.reserve(401)) << "600 held and 401 more pass 1000";
  {
    auto rest = gauge.reserve(400);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(gauge.reserve(1));
  }  // dropped: given back
  EXPECT_TRUE(gauge.reserve(400));

  const auto now = StorageGauge::Clock::now();
  EXPECT_FALSE(gauge.full(now));  // reserved is not yet stored
  first->stored();
  EXPECT_FALSE(gauge.reserve(401));
  auto last = gauge.reserve(400);
  ASSERT_TRUE(last);
  last->stored();
  EXPECT_TRUE(gauge.full(now));
  gauge.set_stored(999);  // the store's count: something was erased
  EXPECT_FALSE(gauge.full(now));
  EXPECT_TRUE(gauge.reserve(1));
}

// The watcher's count replaces what is stored, but not what is reserved,
// and never misses a note stored while it was being read.
TEST(StorageGauge, TheStoresCountKeepsReservationsAndNotesStoredWhileItWasRead) {
  StorageGauge gauge(1000);
  auto in_flight = gauge.reserve(300);
  auto storing = gauge.reserve(500);
  ASSERT_TRUE(in_flight && storing);
  gauge.begin_count();
  storing->stored();    // committed, perhaps after the count was read
  gauge.set_stored(0);  // a count read before it
  EXPECT_FALSE(gauge.reserve(201)) << "300 reserved and 500 stored leave 200";
  EXPECT_TRUE(gauge.reserve(200));

  gauge.begin_count();
  gauge.set_stored(500);  // the next count has it
  EXPECT_FALSE(gauge.reserve(201));
  EXPECT_TRUE(gauge.reserve(200));
}

TEST(StorageGauge, WithoutACapEveryReservationSucceeds) {
  StorageGauge gauge;
  auto huge = gauge.reserve(std::int64_t{1} << 60);
  ASSERT_TRUE(huge);
  huge->stored();
  EXPECT_TRUE(gauge.reserve(std::int64_t{1} << 60));
  EXPECT_FALSE(gauge.full(StorageGauge::Clock::now()));
}

// Reservations taken at once never add up past the cap.
TEST(StorageGauge, ConcurrentReservationsNeverPassTheCap) {
  StorageGauge gauge(1000);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> granted = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        if (auto held = gauge.reserve(100)) {
          ++granted;
          held->stored();
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(granted, 10);
}

}  // namespace
}  // namespace server
