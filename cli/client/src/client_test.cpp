/*
 * Runs ApiClient over real HTTP against a LoopbackService that plays queued answers and records
 * the requests it receives. Small adapter functions give the operations one common signature, so
 * tables of cases can drive them in a loop. An answer has to be queued before the call that
 * consumes it; afterwards the tests look at the recorded request, the returned record or the error
 * with its causes. The last tests leave the scripted exchange and cover connections that fail and
 * TLS trust.
 */
#include "client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/loopback_service.h"
#include "support/test_ca.h"

namespace {

using test_support::LoopbackService;
using test_support::ScriptedAnswer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One operation of the client, with its outcome reduced to success or error.
using Operation = std::function<Result<void>(client::ApiClient&)>;

// The operations return different record types; dropping the value lets them share the Operation
// signature while the error is kept whole.
template <class T>
Result<void> discard_value(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// The empty max_views has to appear in the JSON as null, not be left out.
const models::CreateNoteRequest kNote{.encrypted_content = "Y2lwaGVy",
                                      .salt = "c2FsdA==",
                                      .nonce = "bm9uY2U=",
                                      .content_type = models::ContentType::plaintext,
                                      .expires_in_days = 7,
                                      .max_views = std::nullopt};
// An absent description and an empty reporter_email are told apart on the wire: the first is
// written as null, the second as "".
const models::AbuseReportRequest kReport{
    .note_ids = {"n1", "n2"}, .reason = "spam", .description = std::nullopt, .reporter_email = ""};
// The message holds a newline, quotes and a two-byte UTF-8 character, to show which of them are
// escaped in JSON. The spaces around the subject must survive.
const models::ContactRequest kContact{
    .name = "Ann", .email = "ann", .subject = " Hi ", .message = "line\n\"two\" \xC3\xA9"};

Result<void> create_note(client::ApiClient& api) {
  return discard_value(api.create_note(kNote));
}
// The same note, its content given as the sealed bytes that "Y2lwaGVy" encodes.
Result<void> create_note_from_sealed_bytes(client::ApiClient& api) {
  return discard_value(api.create_note(kNote, "cipher"));
}
Result<void> get_note(client::ApiClient& api) {
  return discard_value(api.get_note("abc123"));
}
// The token contains a slash, which must reach the body unescaped and must not show up in the
// request target.
Result<void> delete_note(client::ApiClient& api) {
  return api.delete_note("abc123", "tok/en");
}
Result<void> report_abuse(client::ApiClient& api) {
  return discard_value(api.report_abuse(kReport));
}
Result<void> contact(client::ApiClient& api) {
  return discard_value(api.contact(kContact));
}

// Checks only what is sent. The scripted answer is a 500 and the outcome is discarded, so no case
// needs a success body that fits its record.
TEST(ApiClient, SendsEachOperationToItsEndpointWithItsBody) {
  struct Case {
    const char* name;
    Operation operation;
    std::string method;
    std::string target;
    std::string body;
  };
  // Both create_note rows expect the same bytes, which holds the streamed body to the exact output
  // of the one written as a whole. The order of the JSON fields matters, because bodies are
  // compared as text.
  const Case cases[] = {
      {"create_note", create_note, "POST", "/api/v1/notes",
       R"({"encrypted_content":"Y2lwaGVy","salt":"c2FsdA==","nonce":"bm9uY2U=",)"
       R"("content_type":"plaintext","expires_in_days":7,"max_views":null})"},
      {"create_note from sealed bytes", create_note_from_sealed_bytes, "POST", "/api/v1/notes",
       R"({"encrypted_content":"Y2lwaGVy","salt":"c2FsdA==","nonce":"bm9uY2U=",)"
       R"("content_type":"plaintext","expires_in_days":7,"max_views":null})"},
      {"get_note", get_note, "GET", "/api/v1/notes/abc123", ""},
      {"delete_note", delete_note, "DELETE", "/api/v1/notes/abc123",
       R"({"deletion_token":"tok/en"})"},
      {"report_abuse", report_abuse, "POST", "/api/v1/reports",
       R"({"note_ids":["n1","n2"],"reason":"spam","description":null,"reporter_email":""})"},
      {"contact", contact, "POST", "/api/v1/contact",
       R"({"name":"Ann","email":"ann","subject":" Hi ","message":"line\n\"two\" )"
       "\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    // A new service for each case keeps its request list to this one exchange, so index 0 is the
    // request under test.
    LoopbackService service;
    service.queue({.status = 500});
    client::ApiClient api(service.base_url());

    (void)c.operation(api);

    const auto requests = service.requests();
    // Stops the test before the indexing below if no request arrived.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, c.method) << c.name;
    EXPECT_EQ(requests[0].target, c.target) << c.name;
    EXPECT_EQ(requests[0].body, c.body) << c.name;
    // The GET has no body and so must carry no content type; the other cases must announce JSON.
    EXPECT_EQ(requests[0].header("content-type"),
              c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"))
        << c.name;
  }
}

// Slashes at the front of the suffix stay, as "//base//" shows. In the last case the dot segments
// are resolved on the way to the request target: "/a/./b/../c/" arrives as "/a/c" plus the
// endpoint path.
TEST(ApiClient, DropsEveryTrailingSlashOfTheServerAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/api/v1/notes"},
      {"/", "/api/v1/notes"},
      {"///", "/api/v1/notes"},
      {"/base/", "/base/api/v1/notes"},
      {"/base", "/base/api/v1/notes"},
      {"//base//", "//base/api/v1/notes"},
      {"/a/./b/../c/", "/a/c/api/v1/notes"},
  };
  LoopbackService service;
  for (const auto& [suffix, target] : cases) {
    service.queue({.status = 500});
    client::ApiClient api(service.base_url() + suffix);
    (void)api.create_note(kNote);
    // The service is shared by all the cases, so the newest request is the one that belongs to
    // this suffix.
    EXPECT_EQ(service.requests().back().target, target) << "server suffix '" << suffix << "'";
  }
}

// One client and one service serve the whole test, each answer being queued just before the call
// that reads it.
TEST(ApiClient, ReadsSuccessAnswers) {
  LoopbackService service;
  client::ApiClient api(service.base_url());

  service.queue_json(201, R"({"id":"abc","deletion_token":"tok"})");
  EXPECT_EQ(api.create_note(kNote), (models::CreateNoteResponse{"abc", "tok"}));

  // A missing deletion_token is no error and reads as an empty optional.
  service.queue_json(200, R"({"id":"abc"})");
  EXPECT_EQ(api.create_note(kNote), (models::CreateNoteResponse{"abc", std::nullopt}));

  // The created_at value is above 4294967295, so it would not survive a 32-bit field. The unknown
  // "status" key must be ignored, and expires_at is left out to show that it may be absent.
  service.queue_json(
      200,
      R"({"id":"abc","encrypted_content":"e","salt":"s","nonce":"n","content_type":"markdown",)"
      R"("created_at":5000000000,"view_count":1,"image_token":"i","image_token_expires":6,)"
      R"("deletable":false,"status":"extra"})");
  const auto note = api.get_note("abc");
  // The note is dereferenced below, so a failed read has to end the test here.
  ASSERT_TRUE(note) << note.error().message;
  EXPECT_EQ(note->encrypted_content, "e");
  EXPECT_EQ(note->created_at, 5000000000);
  EXPECT_EQ(note->expires_at, std::nullopt);

  // 299 is the last status that still counts as success.
  service.queue_json(299, R"({"id":"r1","message":"thanks"})");
  EXPECT_EQ(api.report_abuse(kReport), (models::AbuseReportResponse{"r1", "thanks"}));

  // An empty message is a valid value, unlike a missing one.
  service.queue_json(200, R"({"message":""})");
  EXPECT_EQ(api.contact(kContact), models::ContactResponse{""});
}

// Covers the delete path that leaves success bodies unread: HTML, no body, an error-shaped body
// and one that breaks off after 4 bytes must all succeed.
TEST(ApiClient, DeleteSucceedsOnAnySuccessStatusWhateverTheBody) {
  const ScriptedAnswer answers[] = {
      {.status = 200, .body = "<html>not json</html>"},
      {.status = 204},
      {.status = 202, .body = R"({"error":"x","code":"y"})"},
      {.status = 200, .body = "a body that never arrives whole", .cut_after = 4},
  };
  LoopbackService service;
  client::ApiClient api(service.base_url());
  for (const auto& answer : answers) {
    service.queue(answer);
    EXPECT_TRUE(api.delete_note("abc", "tok")) << answer.status << " " << answer.body;
  }
}

// The text after the colon comes from the answer if its body reads as an ApiError, else from the
// operation's fallback. Each row varies the status, the body or the operation to show which of the
// two wins.
TEST(ApiClient, FailureAnswersBecomeOneServerErrorLine) {
  // Has both "error" and "code"; the rows that lack the code or give the error as a number must
  // fall back instead.
  const std::string gone_for_good = R"({"error":"Gone for good","code":"GONE"})";
  struct Case {
    const char* name;
    Operation operation;
    ScriptedAnswer answer;
    std::string message;
  };
  // The row cut after 10 bytes shows that a partial error body is dropped rather than quoted. The
  // rows for 300 and 599 cover the first status above the success range and one without a known
  // reason phrase. The 500 row shows that the service's message is used even for a status no
  // fallback names.
  const Case cases[] = {
      {"get_note",
       get_note,
       {.status = 404, .body = gone_for_good},
       "Server error (404 Not Found): Gone for good"},
      {"get_note", get_note, {.status = 404}, "Server error (404 Not Found): Note not found"},
      {"get_note",
       get_note,
       {.status = 404, .body = "<html>missing</html>"},
       "Server error (404 Not Found): Note not found"},
      {"get_note",
       get_note,
       {.status = 410},
       "Server error (410 Gone): Note has expired or reached view limit"},
      {"get_note",
       get_note,
       {.status = 404, .body = R"({"error":"no code"})"},
       "Server error (404 Not Found): Note not found"},
      {"get_note",
       get_note,
       {.status = 404, .body = R"({"error":1,"code":"X"})"},
       "Server error (404 Not Found): Note not found"},
      {"get_note",
       get_note,
       {.status = 404, .body = gone_for_good, .cut_after = 10},
       "Server error (404 Not Found): Note not found"},
      {"get_note",
       get_note,
       {.status = 500, .body = gone_for_good},
       "Server error (500 Internal Server Error): Gone for good"},
      {"get_note", get_note, {.status = 400}, "Server error (400 Bad Request): Unknown error"},
      {"get_note",
       get_note,
       {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "Server error (302 Found): Unknown error"},
      {"delete_note",
       delete_note,
       {.status = 401},
       "Server error (401 Unauthorized): Invalid deletion token"},
      {"delete_note",
       delete_note,
       {.status = 404},
       "Server error (404 Not Found): Note not found or already deleted"},
      {"delete_note", delete_note, {.status = 410}, "Server error (410 Gone): Unknown error"},
      {"delete_note", delete_note, {.status = 403}, "Server error (403 Forbidden): Unknown error"},
      {"delete_note",
       delete_note,
       {.status = 401, .body = gone_for_good},
       "Server error (401 Unauthorized): Gone for good"},
      {"create_note", create_note, {.status = 404}, "Server error (404 Not Found): Unknown error"},
      {"create_note",
       create_note,
       {.status = 401},
       "Server error (401 Unauthorized): Unknown error"},
      {"report_abuse",
       report_abuse,
       {.status = 404},
       "Server error (404 Not Found): Unknown error"},
      {"contact", contact, {.status = 404}, "Server error (404 Not Found): Unknown error"},
      {"contact",
       contact,
       {.status = 599},
       "Server error (599 <unknown status code>): Unknown error"},
      {"contact",
       contact,
       {.status = 300, .body = gone_for_good},
       "Server error (300 Multiple Choices): Gone for good"},
  };
  LoopbackService service;
  client::ApiClient api(service.base_url());
  for (const auto& c : cases) {
    service.queue(c.answer);
    const auto result = c.operation(api);
    // Reading error() needs a failed result, so a success must stop the test first.
    ASSERT_FALSE(result) << c.name << " " << c.answer.status;
    // Compares the Error itself and not just its text, with one built by make_error from the
    // single line.
    EXPECT_EQ(result.error(), make_error(c.message)) << c.name << " " << c.answer.status;
  }
  // One request per case also proves that the 302 to "/elsewhere" was not followed, since that
  // would have added a request.
  EXPECT_EQ(service.requests().size(), std::size(cases));
}

// The status is a success here, so the error must start with the operation's own message and give
// the reason in its causes, outermost first.
TEST(ApiClient, SuccessBodiesThatDoNotReadFailWithTheOperationsMessage) {
  struct Case {
    const char* name;
    Operation operation;
    ScriptedAnswer answer;
    std::string message;
    std::vector<std::string> cause_parts;  // each found in its cause, in order
  };
  // Bodies fail in different ways: a missing field, no text at all, extra text after a complete
  // object, and a transfer cut at 8 of 16 bytes. The last one must be reported as a reading error,
  // not a decoding one, because the JSON is never parsed.
  const Case cases[] = {
      {"create_note",
       create_note,
       {.status = 200, .body = R"({"deletion_token":"t"})"},
       "Failed to parse create note response",
       {"error decoding response body", "missing field `id`"}},
      {"get_note",
       get_note,
       {.status = 200, .body = R"({"id":"abc"})"},
       "Failed to parse note response",
       {"error decoding response body", "missing field"}},
      {"report_abuse",
       report_abuse,
       {.status = 201, .body = ""},
       "Failed to parse abuse report response",
       {"error decoding response body", "line 1"}},
      {"contact",
       contact,
       {.status = 200, .body = R"({"message":"ok"} trailing)"},
       "Failed to parse contact response",
       {"error decoding response body", "line 1"}},
      {"contact",
       contact,
       {.status = 200, .body = R"({"message":"ok"})", .cut_after = 8},
       "Failed to parse contact response",
       {"error reading response body", "transfer closed"}},
  };
  LoopbackService service;
  client::ApiClient api(service.base_url());
  for (const auto& c : cases) {
    service.queue(c.answer);
    const auto result = c.operation(api);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    // Equal counts keep the indexing below in range and rule out extra causes that the table does
    // not expect.
    ASSERT_EQ(result.error().causes.size(), c.cause_parts.size()) << c.name;
    for (std::size_t i = 0; i < c.cause_parts.size(); ++i) {
      EXPECT_THAT(result.error().causes[i], HasSubstr(c.cause_parts[i])) << c.name;
    }
  }
}

TEST(ApiClient, NoAnswerIsAFailureToSendOverTheTransportsError) {
  // Nothing listens on the port once the service is gone.
  std::string server;
  {
    // The service is destroyed at the end of this block, and only its address is kept.
    LoopbackService gone;
    server = gone.base_url();
  }
  // The added slash must vanish again: the URL expected in the error has a single slash before
  // "api".
  client::ApiClient api(server + "/");

  const auto result = api.contact(kContact);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to send request to server");
  // The first cause names the URL that was tried, the second gives the connection failure itself.
  ASSERT_EQ(result.error().causes.size(), 2u);
  EXPECT_EQ(result.error().causes[0],
            "error sending request for url (" + server + "/api/v1/contact)");
  EXPECT_THAT(result.error().causes[1], HasSubstr("Couldn't connect to server"));
}

// No service runs in this test; the URL is rejected before any connection is tried, so each
// operation gives the same error.
TEST(ApiClient, AServerWithoutASchemeFailsForEveryOperationBeforeConnecting) {
  for (const Operation operation : {create_note, get_note, delete_note, report_abuse, contact}) {
    client::ApiClient api("host.example");
    const auto result = operation(api);
    ASSERT_FALSE(result);
    // The expected error is built with with_context, so the message and its single cause are
    // checked together.
    EXPECT_EQ(result.error(), with_context("Failed to send request to server",
                                           make_error("relative URL without a base")));
  }
}

TEST(ApiClient, TalksToAnHttpsServiceItsTrustStoreVouchesFor) {
  const auto& trusted = test_support::trusted_ca();
  // The service presents a certificate from the same authority whose file the transport is told to
  // trust below.
  LoopbackService service({.tls = trusted});
  service.queue_json(200, R"({"message":"ok"})");
  // Uses the constructor that takes a transport, since the default one offers no way to name a CA
  // file.
  client::ApiClient api(service.base_url(),
                        http::make_curl_transport({.ca_file = trusted.ca_certificate}));

  const auto answer = api.contact(kContact);

  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/api/v1/contact");
}

// The counterpart of the test above: the service's certificate comes from one authority while the
// client trusts another.
TEST(ApiClient, RefusesAnHttpsServiceFromAnUntrustedAuthority) {
  LoopbackService service({.tls = test_support::untrusted_ca()});
  client::ApiClient api(
      service.base_url(),
      http::make_curl_transport({.ca_file = test_support::trusted_ca().ca_certificate}));

  const auto answer = api.contact(kContact);

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Failed to send request to server");
  ASSERT_EQ(answer.error().causes.size(), 2u);
  // The second cause must name the certificate, so that a plain connection failure cannot pass for
  // a refusal.
  EXPECT_THAT(answer.error().causes[1], HasSubstr("SSL certificate problem"));
  // The handshake fails before any HTTP is sent, so the contact data never reaches the service.
  EXPECT_THAT(service.requests(), IsEmpty());
}

}  // namespace
