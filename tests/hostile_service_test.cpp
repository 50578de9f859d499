// The quorrel binary against services that break the protocol or lie: every
// broken answer ends the run with status 1 and one error report, nothing on
// standard output and no output file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "models/models.h"
#include "support/fixtures.h"

namespace {

using test_support::LoopbackService;
using test_support::ProcessResult;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What a failed run must have written to standard error.
struct Report {
  // The report exactly; when `cause` is set, only the report up to the text
  // of its last cause.
  std::string head;
  // A phrase of the last cause, which libcurl words; it must be one line.
  std::string cause{};
};

void expect_one_report(const ProcessResult& run, const Report& expected) {
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  if (expected.cause.empty()) {
    EXPECT_EQ(run.err, expected.head);
    return;
  }
  ASSERT_THAT(run.err, StartsWith(expected.head));
  const std::string cause = run.err.substr(expected.head.size());
  EXPECT_THAT(cause, HasSubstr(expected.cause));
  EXPECT_EQ(std::count(cause.begin(), cause.end(), '\n'), 1) << cause;
  EXPECT_TRUE(cause.ends_with('\n')) << cause;
}

// The report for a request that got no answer at all.
Report unanswered(const std::string& url, std::string cause) {
  return {
      "Error: Failed to send request to server\n\nCaused by:\n    0: error sending request for "
      "url (" +
          url + ")\n    1: ",
      std::move(cause)};
}

// The report for a success answer whose body did not arrive whole.
Report body_cut(std::string_view record, std::string cause) {
  return {"Error: Failed to parse " + std::string(record) +
              " response\n\nCaused by:\n    0: error reading response body\n    1: ",
          std::move(cause)};
}

// The report for a success answer whose body does not read as the record.
Report undecodable(std::string_view record, std::string cause) {
  return {"Error: Failed to parse " + std::string(record) +
              " response\n\nCaused by:\n    0: error decoding response body\n    1: ",
          std::move(cause)};
}

// An HTTP/1.1 answer with a correct Content-Length.
std::string answer(std::string_view status_line, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// `record` with every `from` replaced by `to`.
std::string replaced(std::string record, std::string_view from, std::string_view to) {
  for (auto at = record.find(from); at != std::string::npos; at = record.find(from, at)) {
    record.replace(at, from.size(), to);
    at += to.size();
  }
  return record;
}

// A NoteResponse that reads, with `encrypted_content` put in as given: the
// record writer would make any bytes valid JSON text.
std::string note_body(std::string_view encrypted_content = "AAAA") {
  models::NoteResponse note;
  note.id = "abc";
  note.encrypted_content = "CONTENT";
  note.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  note.nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  note.image_token = "i";
  return replaced(models::write(note), "CONTENT", encrypted_content);
}

// `text` `count` times over.
std::string repeated(const std::string& text, std::size_t count) {
  std::string all;
  all.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) all += text;
  return all;
}

// `record` (a JSON object) with one more member: arrays nested `depth` deep.
std::string with_nested_member(std::string record, std::size_t depth) {
  record.pop_back();
  return record + ",\"extra\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A broken answer and the report it must give.
struct Case {
  std::string what;
  std::string answer;
  Report report;
};

class HostileService : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/quorrel-hostile-XXXXXX";
    dir_ = mkdtemp(name);
    output_ = dir_ + "/note.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs view of note "abc" against `base_url`, saving to a file that must
  // not come into being.
  ProcessResult view(const std::string& base_url, test_support::ProcessOptions options = {}) {
    auto run = test_support::run_quorrel({"--server", base_url, "view", "abc#pw", "-o", output_},
                                         std::move(options));
    EXPECT_FALSE(std::filesystem::exists(output_));
    return run;
  }

  std::string dir_;
  std::string output_;
};

TEST_F(HostileService, ViewReportsEveryBrokenAnswerOnce) {
  const std::string notes = "/api/v1/notes/abc";
  const std::string valid = note_body();
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ten_mib(10 << 20, 'x');
  const std::string too_many_header_bytes =
      "the answer's headers and trailers are larger than 262144 bytes";
  const Case cases[] = {
      {"closed before the status line", "", unanswered(notes, "Empty reply from server")},
      {"status line cut short", "HTTP/1.1 20", unanswered(notes, "Empty reply from server")},
      {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
       unanswered(notes, "connection closed before the end of the answer's headers")},
      {"not HTTP at all", "hello\r\n\r\n", unanswered(notes, "HTTP/0.9")},
      {"body stops half-way",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(valid.size()) + "\r\n\r\n" +
           valid.substr(0, valid.size() / 2),
       body_cut("note", "transfer closed with " + std::to_string(valid.size() - valid.size() / 2) +
                            " bytes remaining to read")},
      {"Content-Length shorter than the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + valid,
       {undecodable("note", "").head + "EOF while parsing a string at line 1 column 9\n"}},
      {"chunk cut short", chunked + "400\r\n" + valid,
       body_cut("note", "transfer closed with outstanding read data remaining")},
      {"no last chunk", chunked + "10\r\n" + valid.substr(0, 16) + "\r\n",
       body_cut("note", "transfer closed with outstanding read data remaining")},
      {"trailers without end",
       chunked + "10\r\n" + valid.substr(0, 16) + "\r\n0\r\n" +
           repeated("X-Trailer: " + std::string(100, 't') + "\r\n", 40000),
       body_cut("note", too_many_header_bytes)},
      {"headers without end",
       "HTTP/1.1 200 OK\r\n" + repeated("X-Header: " + std::string(100, 'h') + "\r\n", 40000),
       unanswered(notes, too_many_header_bytes)},
      {"chunk size not a number", chunked + "zz\r\n" + valid + "\r\n0\r\n\r\n",
       body_cut("note", "chunked-encoding")},
      {"10 MiB error body",
       answer("500 Internal Server Error", ten_mib),
       {"Error: Server error (500 Internal Server Error): Unknown error\n"}},
      {"error message beyond the 1 MiB read for a failure answer",
       answer("404 Not Found", models::write(models::ApiError{std::string(2 << 20, 'x'), "GONE"})),
       {"Error: Server error (404 Not Found): Note not found\n"}},
      {"success body declared larger than any note",
       "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n{",
       body_cut("note", "the answer's body is larger than")},
      {"10 MiB error body cut short",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 20971520\r\n\r\n" + ten_mib,
       {"Error: Server error (503 Service Unavailable): Unknown error\n"}},
      {"deeply nested success body", answer("200 OK", with_nested_member(valid, 100000)),
       undecodable("note", "recursion limit exceeded at line 1 column")},
      {"deeply nested error body",
       answer("404 Not Found",
              with_nested_member(models::write(models::ApiError{"gone", "GONE"}), 100000)),
       {"Error: Server error (404 Not Found): Note not found\n"}},
      {"invalid UTF-8 in a string", answer("200 OK", note_body("\xC3\x28\xFF")),
       undecodable("note", "invalid UTF-8 in string at line 1 column")},
      {"lone surrogate escape in a string", answer("200 OK", note_body("\\udc00")),
       undecodable("note", "lone surrogate in hex escape at line 1 column")},
      {"invalid UTF-8 in the error message",
       answer("410 Gone", replaced(models::write(models::ApiError{"MESSAGE", "GONE"}), "MESSAGE",
                                   "\xED\xA0\x80 \xC0\xAF")),
       {"Error: Server error (410 Gone): Note has expired or reached view limit\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LoopbackService service({.otherwise = test_support::raw_answer(c.answer)});
    // The service's address is known only once it listens.
    Report expected = c.report;
    expected.head = replaced(expected.head, notes, service.base_url() + notes);

    expect_one_report(view(service.base_url()), expected);
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

TEST_F(HostileService, CreatePrintsNothingFromAnAnswerThatDoesNotRead) {
  const std::string created = models::write(models::CreateNoteResponse{"abc", "token"});
  const Case cases[] = {
      {"invalid UTF-8 in the note ID",
       answer("201 Created", replaced(created, "abc",
                                      "a\x80\xFE"
                                      "c")),
       undecodable("create note", "invalid UTF-8 in string at line 1 column")},
      {"deeply nested", answer("201 Created", with_nested_member(created, 1 << 20)),
       undecodable("create note", "recursion limit exceeded at line 1 column")},
      {"body stops half-way",
       "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n" + created.substr(0, 10),
       body_cut("create note", "transfer closed with 90 bytes remaining to read")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LoopbackService service({.otherwise = test_support::raw_answer(c.answer)});

    expect_one_report(
        test_support::run_quorrel({"--server", service.base_url(), "create", "a secret"}),
        c.report);
  }
}

TEST_F(HostileService, RedirectsAreNotFollowed) {
  const std::pair<int, std::string> redirects[] = {{301, "301 Moved Permanently"},
                                                   {302, "302 Found"},
                                                   {303, "303 See Other"},
                                                   {307, "307 Temporary Redirect"},
                                                   {308, "308 Permanent Redirect"}};
  for (const auto& [status, status_line] : redirects) {
    SCOPED_TRACE(status);
    LoopbackService service;
    service.queue({.status = status,
                   .body = "moved",
                   .headers = {{"Location", service.base_url() + "/api/v1/notes/empty"}}});
    // The empty text sealed under the empty password: following the redirect
    // would get it and succeed.
    service.queue_json(200, note_body("1xXrYJXT1IljwJozReRyjg=="));

    expect_one_report(view(service.base_url()),
                      {"Error: Server error (" + status_line + "): Unknown error\n"});
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

TEST_F(HostileService, RefusesEveryCertificateThatDoesNotProveTheService) {
  const std::pair<const test_support::TestCa*, std::string> certificates[] = {
      {&test_support::expired_ca(), "certificate has expired"},
      {&test_support::self_signed(), "self-signed certificate"},
      {&test_support::wrong_host_ca(), "subject name"},
  };
  for (const auto& [ca, cause] : certificates) {
    SCOPED_TRACE(cause);
    LoopbackService service({.tls = *ca});

    const ProcessResult run =
        view(service.base_url(), {.env = {{"SSL_CERT_FILE", ca->ca_certificate}}});

    expect_one_report(run, unanswered(service.base_url() + "/api/v1/notes/abc", cause));
    EXPECT_THAT(service.requests(), IsEmpty());
  }
}

}  // namespace
