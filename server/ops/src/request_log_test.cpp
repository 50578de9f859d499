/*
 * Compares the log formatters with exact expected lines, so a change in field order, spacing or
 * escaping fails here. A fixed time is passed in, which keeps the results independent of the
 * clock, and nothing is written to stderr. The cases cover ordinary requests, absent values,
 * overlong paths and bytes that would break a line or a JSON string.
 */
#include "ops/request_log.h"

#include <gtest/gtest.h>

namespace server {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The remainder of 42 ms shows that the fraction is padded to "042".
const system_clock::time_point kWhen = system_clock::time_point(milliseconds(1'700'000'000'042));

// 1500 microseconds must print as "1.500", with its trailing zeros.
TEST(LogLine, NamesTimeMethodPathStatusAndDuration) {
  EXPECT_EQ(
      format_log_line(kWhen, "GET", "/api/v1/notes/abc", 200, std::chrono::microseconds(1500)),
      "2023-11-14T22:13:20.042Z GET /api/v1/notes/abc 200 1.500ms\n");
  // The status is the only real value besides the time; the other three fields fall back to "-".
  EXPECT_EQ(format_log_line(kWhen, "", "", 400, std::nullopt),
            "2023-11-14T22:13:20.042Z - - 400 -\n");
}

// The path holds a line feed followed by text shaped like a log entry, and must stay a single
// field of a single line.
TEST(LogLine, RequestTextCannotForgeLines) {
  // Each troublesome byte has its own escape: the space %20, the line feed %0A, the percent sign
  // %25, DEL %7F, and the two bytes of one accented letter %C3%A9.
  const std::string line =
      format_log_line(kWhen, "GET", "/a b\n2023-01-01T00:00:00.000Z GET /x 200 1ms%\x7f\xc3\xa9",
                      404, std::nullopt);
  EXPECT_EQ(line,
            "2023-11-14T22:13:20.042Z GET /a%20b%0A2023-01-01T00:00:00.000Z%20GET%20/x%20200%201ms"
            "%25%7F%C3%A9 404 -\n");
}

// The path is 501 bytes long. The first 200 stay, the slash and 199 letters, and three dots mark
// the cut. The line feed in the detail turns into a space.
TEST(LogLine, LongPathIsCutAndDetailStaysOnOneLine) {
  const std::string line = format_log_line(kWhen, "GET", "/" + std::string(500, 'x'), 500,
                                           milliseconds(2), "database: disk I/O error\nmore");
  EXPECT_EQ(line, "2023-11-14T22:13:20.042Z GET /" + std::string(199, 'x') +
                      "... 500 2.000ms (database: disk I/O error more)\n");
}

TEST(JsonLogLine, CarriesTheFieldsAsJsonWhateverTheRequestSent) {
  // With detail, request ID and client address empty, their keys must be missing altogether, while
  // the duration is a bare number.
  EXPECT_EQ(format_json_log_line(kWhen, {.method = "GET",
                                         .path = "/api/v1/notes/abc",
                                         .status = 200,
                                         .duration = std::chrono::microseconds(1500),
                                         .detail = {}}),
            R"({"time":"2023-11-14T22:13:20.042Z","method":"GET","endpoint":"/api/v1/notes/{id}",)"
            R"("path":"/api/v1/notes/abc","status":200,"duration_ms":1.500})"
            "\n");
  EXPECT_EQ(format_json_log_line(kWhen, {.method = "G\"\\",
                                         .path = "/a\n\x7f\xc3\xa9",
                                         .status = 400,
                                         .duration = std::nullopt,
                                         .detail = "bad\tthing"}),
            R"({"time":"2023-11-14T22:13:20.042Z","method":"G\"\\","endpoint":"other",)"
            R"("path":"/a\u000a\u007f\u00c3\u00a9","status":400,"duration_ms":null,)"
            R"("detail":"bad\u0009thing"})"
            "\n");
  // The request ID and client address are written as sent, escaped too.
  EXPECT_EQ(format_json_log_line(kWhen, {.method = "GET",
                                         .path = "/healthz",
                                         .status = 200,
                                         .duration = std::chrono::microseconds(2),
                                         .detail = {},
                                         .client_address = "2001:db8::1",
                                         .request_id = "req-\"7\""}),
            R"({"time":"2023-11-14T22:13:20.042Z","method":"GET","endpoint":"/healthz",)"
            R"("path":"/healthz","status":200,"duration_ms":0.002,"request_id":"req-\"7\"",)"
            R"("client":"2001:db8::1"})"
            "\n");
}

// The same event is formatted both ways: the text line drops level and event name, the JSON line
// keeps both.
TEST(EventLine, TextKeepsTheMessageAndJsonIsOneObject) {
  // `line` is the full expected output, its closing line feed included.
  struct Case {
    LogFormat format;
    LogLevel level;
    const char* event;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {LogFormat::text, LogLevel::info, "stopped", "quorrel-server stopped",
       "2023-11-14T22:13:20.042Z quorrel-server stopped\n"},
      {LogFormat::json, LogLevel::info, "stopped", "quorrel-server stopped",
       R"({"time":"2023-11-14T22:13:20.042Z","level":"info","event":"stopped",)"
       R"("message":"quorrel-server stopped"})"
       "\n"},
      {LogFormat::json, LogLevel::warning, "database", "database says: \"FATAL\"\\",
       R"({"time":"2023-11-14T22:13:20.042Z","level":"warning","event":"database",)"
       R"("message":"database says: \"FATAL\"\\"})"
       "\n"},
      // A message with a line feed or any byte outside printable ASCII stays
      // on its one line, still JSON.
      {LogFormat::json, LogLevel::error, "purge_failed", "purge failed: a\nb\x01\xc3\xa9",
       R"({"time":"2023-11-14T22:13:20.042Z","level":"error","event":"purge_failed",)"
       R"("message":"purge failed: a\u000ab\u0001\u00c3\u00a9"})"
       "\n"},
  };
  // The expected line is printed on a mismatch to show which case failed, as the cases have no
  // names.
  for (const auto& c : cases) {
    EXPECT_EQ(format_event_line(c.format, kWhen, c.level, c.event, c.message), c.line) << c.line;
  }
}

}  // namespace
}  // namespace server
