/*
 * Checks the decisions taken about a request before and while its body arrives: whether its head
 * is refused and with which status, how a size limit is worded, what length is declared, and when
 * a slow client is cut off. The functions under test get their inputs as arguments, so no server,
 * socket or clock is involved. Most tests walk a table whose rows sit on both sides of a limit,
 * and the row's name or input is printed when one fails.
 */
#include "http/screening.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// The limits differ so that each can be reached alone: a body of 1000 passes max_body yet can
// still fail for want of room in the client's 2,500 or in the total of 10,000.
ScreeningLimits limits() {
  return {.max_body = 1000, .max_in_flight = 10'000, .max_per_client = 2'500};
}

// One request head and the status expected for it. The fields after status have defaults, so a row
// spells out only what it needs.
struct ScreeningCase {
  std::string name;
  std::string_view method;
  Headers headers;
  int status;  // 0: the request goes on
  std::size_t bytes_in_flight = 0;
  bool over_capacity = false;
  // HTTP/1.0 by default, since a 1.1 request without exactly one Host is refused with 400 and each
  // row would have to carry one.
  std::string_view version = "HTTP/1.0";
  std::size_t client_bytes_in_flight = 0;
};

// The room for a body is the smaller of what is left of the total and of the client's share. With
// 9,001 in flight 999 bytes are left, so a body of 1000 gets 503, while 9,000 leaves exactly
// enough. Likewise a client at 1,501 of its 2,500 has 999 left. A chunked body declares no size,
// so it is refused only when no room is left, and a length of 0 fits even then.
TEST(ScreenRequest, DecidesFromTheHeadAlone) {
  const std::vector<ScreeningCase> cases = {
      {"plain GET", "GET", {}, 0},
      {"HEAD", "HEAD", {}, 0},
      {"JSON body", "POST", {{"Content-Length", "10"}, {"Content-Type", "application/json"}}, 0},
      {"media type with parameters and case",
       "POST",
       {{"content-type", " Application/JSON; charset=utf-8"}},
       0},
      {"chunked", "POST", {{"Transfer-Encoding", "Chunked"}}, 0},
      // The HTTP server frames a body as chunked only for exactly that word.
      {"chunked and a space", "POST", {{"Transfer-Encoding", "chunked "}}, 400},
      {"chunked and a tab", "POST", {{"Transfer-Encoding", "chunked\t"}}, 400},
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
      // What a body may take is what is left of the total and of the
      // client's share; a request without one never waits on either.
      {"no body, bodies in flight at their total", "GET", {}, 0, 10'000},
      {"no body, the client at its share", "GET", {}, 0, 2'500, false, "HTTP/1.0", 2'500},
      {"body that would pass the total", "POST", {{"Content-Length", "1000"}}, 503, 9'001},
      {"body that fits the total", "POST", {{"Content-Length", "1000"}}, 0, 9'000},
      {"body past the client's share",
       "POST",
       {{"Content-Length", "1000"}},
       503,
       1'501,
       false,
       "HTTP/1.0",
       1'501},
      {"body within the client's share",
       "POST",
       {{"Content-Length", "1000"}},
       0,
       1'500,
       false,
       "HTTP/1.0",
       1'500},
      {"chunked body, no room left", "POST", {{"Transfer-Encoding", "chunked"}}, 503, 10'000},
      {"chunked body, some room", "POST", {{"Transfer-Encoding", "chunked"}}, 0, 9'999},
      {"empty body, no room left", "POST", {{"Content-Length", "0"}}, 0, 10'000},
      {"HTTP/1.1 with one Host", "GET", {{"Host", "a"}}, 0, 0, false, "HTTP/1.1"},
      {"HTTP/1.1 without Host", "GET", {}, 400, 0, false, "HTTP/1.1"},
      {"HTTP/1.1 with two", "GET", {{"Host", "a"}, {"host", "b"}}, 400, 0, false, "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    // Filled by position, and the order differs from that of ScreeningCase: over_capacity comes
    // before bytes_in_flight here.
    const RequestHead head{c.method,          c.headers, c.over_capacity,
                           c.bytes_in_flight, c.version, c.client_bytes_in_flight};
    const auto refusal = screen_request(head, limits(), plain_error_answer);
    // No refusal counts as 0, the value a row uses for a request that goes on.
    EXPECT_EQ(refusal ? refusal->answer.status : 0, c.status) << c.name;
  }
}

// Reaches the busy answer by both its routes: a connection over capacity, refused before its
// headers are looked at, and a body of one byte when the total is used up.
TEST(ScreenRequest, BusyAnswersSayWhenToRetry) {
  for (const RequestHead& head : {RequestHead{"GET", {}, true, 0},
                                  RequestHead{"POST", {{"Content-Length", "1"}}, false, 10'000}}) {
    const auto refusal = screen_request(head, limits(), plain_error_answer);
    // Ends the test here when there is no refusal, as the lines below dereference it.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->answer.status, 503);
    ASSERT_EQ(refusal->answer.headers.size(), 1u);
    EXPECT_EQ(refusal->answer.headers[0].first, "Retry-After");
  }
}

// One byte past max_body. The limit of 1000 is below 1 KiB, so it is worded in bytes.
TEST(ScreenRequest, TooLargeAnswersSayTheLimit) {
  const auto refusal =
      screen_request({"POST", {{"Content-Length", "1001"}}}, limits(), plain_error_answer);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->answer.status, 413);
  EXPECT_NE(refusal->answer.body.find("Request body is too large: this service takes at most "
                                      "1000 bytes"),
            std::string::npos)
      << refusal->answer.body;
}

// The decimal is the remainder times ten divided by the unit, cut off and left out when zero. One
// byte short of 2 MiB leaves 1048575, which gives 9 tenths and so 1.9 MiB, never a rounded-up 2.
// One byte past 1 MiB gives 0 tenths and reads 1 MiB. There is no unit above MiB, so 2 to the
// power 41 bytes reads 2097152 MiB.
TEST(SizeInWords, RoundsDownToOneDecimalOfTheLargestUnit) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {32u << 20, "32 MiB"},
      {(3u << 20) / 2, "1.5 MiB"},
      {(1u << 20) + 1, "1 MiB"},
      {(2u << 20) - 1, "1.9 MiB"},
      {1u << 20, "1 MiB"},
      {(1u << 20) - 1, "1023.9 KiB"},
      {1536, "1.5 KiB"},
      {1024, "1 KiB"},
      {1023, "1023 bytes"},
      {1, "1 byte"},
      {std::size_t{2} << 40, "2097152 MiB"},
  };
  for (const auto& [bytes, words] : cases) EXPECT_EQ(size_in_words(bytes), words) << bytes;
}

// A missing, malformed or repeated length all give nullopt, even when the repeated values agree,
// so a caller can't tell these cases apart.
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

// Headers are late only past the timeout, so exactly 10 s still passes and one nanosecond more
// does not. A body owes 100 bytes for each second after the timeout: at 15 s that is 5 times 100,
// so 500 received is enough and 499 is cut.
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
