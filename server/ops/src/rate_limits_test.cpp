#include "ops/rate_limits.h"

#include <gtest/gtest.h>

#include "handler_call.h"

namespace server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = BucketTable::Clock;

const Clock::time_point kStart{seconds(1000)};

TEST(ClientGroup, GroupsIpv6ByItsSlash64AndKeepsIpv4Whole) {
  const struct {
    std::string_view address;
    std::string_view group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const auto& [address, group] : cases) EXPECT_EQ(client_group(address), group) << address;
}

TEST(BucketTable, BurstUpToTheBudgetThenWaitsForTheRefill) {
  BucketTable table(RateBudget{60}, 16);  // one token a second
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(table.take("a", kStart)) << i;
  EXPECT_EQ(table.take("a", kStart), seconds(1));
  // Half a token later, still a second (rounded up) to wait.
  EXPECT_EQ(table.take("a", kStart + milliseconds(500)), seconds(1));
  EXPECT_FALSE(table.take("a", kStart + seconds(1)));
  EXPECT_TRUE(table.take("a", kStart + seconds(1)));
  // Another client has its own budget.
  EXPECT_FALSE(table.take("b", kStart));
}

TEST(BucketTable, RefillStopsAtTheBudgetAndTheWaitScalesWithIt) {
  BucketTable slow(RateBudget{2}, 16);  // a token every 30 s
  EXPECT_FALSE(slow.take("a", kStart));
  EXPECT_FALSE(slow.take("a", kStart));
  EXPECT_EQ(slow.take("a", kStart), seconds(30));
  // An hour idle refills two tokens, not 120.
  const auto later = kStart + seconds(3600);
  EXPECT_FALSE(slow.take("a", later));
  EXPECT_FALSE(slow.take("a", later));
  EXPECT_EQ(slow.take("a", later), seconds(30));
  // A clock that went backwards refills nothing and breaks nothing.
  EXPECT_EQ(slow.take("a", kStart), seconds(30));
}

TEST(BucketTable, NoBudgetMeansNoLimitAndNoMemory) {
  BucketTable table(RateBudget{0}, 16);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(table.take("a", kStart));
  EXPECT_EQ(table.size(), 0u);
}

TEST(BucketTable, ForgetsRefilledBucketsAndSharesOneWhenFull) {
  BucketTable table(RateBudget{1}, 2);
  EXPECT_FALSE(table.take("a", kStart));
  EXPECT_FALSE(table.take("b", kStart));
  // Table full of spent buckets: newcomers share the overflow bucket.
  EXPECT_FALSE(table.take("c", kStart));
  EXPECT_TRUE(table.take("d", kStart));
  EXPECT_EQ(table.size(), 2u);
  // A minute on, a and b have refilled and are forgotten to make room;
  // their budget is whole again, as it would have been.
  const auto later = kStart + seconds(60);
  EXPECT_FALSE(table.take("e", later));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.take("a", later));
  EXPECT_TRUE(table.take("a", later));
}

TEST(RateLimits, RefusesPastTheBudgetWith429AndCountsIt) {
  Metrics metrics;
  int served = 0;
  Handler handler = with_rate_limits(
      [&](const Request&, Responder responder) {
        ++served;
        responder(Response{});
      },
      RateLimits{.writes = {2}, .reads = {0}}, metrics);
  const auto send = [&handler](std::string method, std::string path, std::string client) {
    return handler_calls::answer_to(handler, {std::move(method), std::move(path), "", client});
  };
  EXPECT_EQ(send("POST", "/api/v1/notes", "192.0.2.1").status, 200);
  EXPECT_EQ(send("POST", "/api/v1/notes", "192.0.2.1").status, 200);
  const Response refused = send("POST", "/api/v1/notes", "192.0.2.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("\"RATE_LIMITED\""), std::string::npos);
  ASSERT_EQ(refused.headers.size(), 1u);
  EXPECT_EQ(refused.headers[0].first, "Retry-After");
  EXPECT_EQ(refused.headers[0].second, "30");
  // Reads have their own (here unlimited) budget; the page and the
  // operator's endpoints are never limited; another address is served.
  EXPECT_EQ(send("GET", "/api/v1/notes/x", "192.0.2.1").status, 200);
  EXPECT_EQ(send("POST", "/", "192.0.2.1").status, 200);
  EXPECT_EQ(send("POST", "/api/v1/notes", "192.0.2.2").status, 200);
  EXPECT_EQ(served, 5);
  EXPECT_NE(
      metrics.render(std::nullopt).find("quorrel_refusals_total{reason=\"rate_limited_writes\"} 1"),
      std::string::npos);
}

}  // namespace
}  // namespace server
