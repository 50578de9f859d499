#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

namespace server {
namespace {

TEST(WorkerPool, RunsJobsAtOnceUpToItsThreads) {
  // Every job waits until all four have started: they can finish only
  // when each runs on a thread of its own.
  WorkerPool pool(4);
  std::latch all_started(4);
  std::atomic<int> finished = 0;
  std::promise<void> done;
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      all_started.arrive_and_wait();
      if (++finished == 4) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(WorkerPool, RunsEveryQueuedJobBeforeItStops) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(2);
    for (int i = 0; i < 1000; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 1000);
}

}  // namespace
}  // namespace server
