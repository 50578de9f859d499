#include "http/screening.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

ScreeningLimits limits() {
  return {.max_body = 1000, .max_in_flight = 10'000};
}

struct ScreeningCase {
  std::string name;
  std::string_view method;
  Headers headers;
  int status;  // 0: the request goes on
  std::size_t bytes_in_flight = 0;
  bool over_capacity = false;
  std::string_view version = "HTTP/1.0";
};

TEST(ScreenRequest, DecidesFromTheHeadAlone) {
  const std::vector<ScreeningCase> cases = {
      {"plain GET", "GET", {}, 0},
      {"HEAD", "HEAD", {}, 0},
      {"JSON body", "POST", {{"Content-Length", "10"}, {"Content-Type", "application/json"}}, 0},
      {"media type with parameters and case",
       "POST",
       {{"content-type", " Application/JSON; charset=utf-8"}},
       0},
      {"chunked", "POST", {{"Transfer-Encoding", " Chunked "}}, 0},
      {"identity encoding", "POST", {{"Content-Encoding", "identity"}}, 0},
      {"body of exactly the limit", "POST", {{"Content-Length", "1000"}}, 0},
      {"two lengths", "POST", {{"Content-Length", "1"}, {"content-length", "1"}}, 400},
      {"length and chunked",
       "POST",
       {{"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}},
       400},
      {"signed length", "POST", {{"Content-Length", "+1"}}, 400},
      {"empty length", "POST", {{"Content-Length", ""}}, 400},
      {"length past 64 bits", "POST", {{"Content-Length", "99999999999999999999"}}, 400},
      {"gzip transfer", "POST", {{"Transfer-Encoding", "gzip, chunked"}}, 400},
      {"two transfer encodings",
       "POST",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       400},
      {"unknown method", "BREW", {}, 400},
      {"lower-case method", "get", {}, 400},
      {"compressed body", "POST", {{"Content-Encoding", "gzip"}}, 415},
      {"form body", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"empty media type", "POST", {{"Content-Type", ""}}, 415},
      {"body past the limit", "POST", {{"Content-Length", "1001"}}, 413},
      {"connection past the cap", "GET", {}, 503, 0, true},
      {"bodies in flight at their total", "GET", {}, 503, 10'000},
      {"body that would pass the total", "POST", {{"Content-Length", "1000"}}, 503, 9'001},
      {"body that fits the total", "POST", {{"Content-Length", "1000"}}, 0, 9'000},
      {"HTTP/1.1 with one Host", "GET", {{"Host", "a"}}, 0, 0, false, "HTTP/1.1"},
      {"HTTP/1.1 without Host", "GET", {}, 400, 0, false, "HTTP/1.1"},
      {"HTTP/1.1 with two", "GET", {{"Host", "a"}, {"host", "b"}}, 400, 0, false, "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    const RequestHead head{c.method, c.headers, c.over_capacity, c.bytes_in_flight, c.version};
    const auto refusal = screen_request(head, limits());
    EXPECT_EQ(refusal ? refusal->answer.status : 0, c.status) << c.name;
  }
}

TEST(ScreenRequest, BusyAnswersSayWhenToRetry) {
  for (const RequestHead& head :
       {RequestHead{"GET", {}, true, 0}, RequestHead{"GET", {}, false, 10'000}}) {
    const auto refusal = screen_request(head, limits());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->answer.status, 503);
    ASSERT_EQ(refusal->answer.headers.size(), 1u);
    EXPECT_EQ(refusal->answer.headers[0].first, "Retry-After");
  }
}

TEST(DeclaredBodyLength, ReadsOneValidLength) {
  EXPECT_EQ(declared_body_length({"POST", {{"content-length", "42"}}}), 42u);
  EXPECT_EQ(declared_body_length({"POST", {}}), std::nullopt);
  EXPECT_EQ(declared_body_length({"POST", {{"Content-Length", "4x"}}}), std::nullopt);
  EXPECT_EQ(declared_body_length({"POST", {{"Content-Length", "1"}, {"Content-Length", "1"}}}),
            std::nullopt);
}

struct SlownessCase {
  std::string name;
  Phase phase;
  std::chrono::nanoseconds in_phase;
  std::uint64_t received;
  Cut cut;
};

TEST(JudgeSlowness, CutsOnlyTheClientsOwnSlowness) {
  // Timeout 10 s, bodies at least 100 bytes a second after it.
  const std::vector<SlownessCase> cases = {
      {"headers in time", Phase::headers, 10s, 0, Cut::none},
      {"headers late", Phase::headers, 10s + 1ns, 0, Cut::headers_late},
      {"body within the timeout", Phase::body, 10s, 0, Cut::none},
      {"body keeping the rate", Phase::body, 15s, 500, Cut::none},
      {"body below the rate", Phase::body, 15s, 499, Cut::body_slow},
      {"answer however long it takes", Phase::answering, 3600s, 0, Cut::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_slowness(c.phase, c.in_phase, c.received, 10s, 100), c.cut) << c.name;
  }
}

}  // namespace
}  // namespace server
