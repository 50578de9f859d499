/*
 * Tests the HTTP status phrases and the curl transport through real exchanges on the loopback
 * address. A typical test queues a scripted answer on a LoopbackService, sends a request through a
 * transport, then checks both the answer returned and the request the service recorded. Failure
 * comes in two layers: either the send itself gives an error with a message and causes, or it
 * gives an answer whose body alone is an error. An answer is queued before the send that uses it,
 * and tests of refused requests check that the service recorded nothing.
 */
#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "support/loopback_service.h"
#include "support/test_ca.h"

namespace {

using test_support::LoopbackService;
using test_support::ScriptedAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero from the initialisation above, which lets the kernel pick a free one.
  // The socket never listens, so a connection to that port is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  // Overwrites the address with the one really bound, the only way to learn the kernel's choice.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

http::Request post(std::string url, std::string body) {
  return {.method = "POST", .url = std::move(url), .json_body = std::move(body)};
}

TEST(StatusLine, HoldsEveryStandardPhraseAndNothingElse) {
  // The reason phrases as the service's users know them, copied from the
  // protocol notes.
  const std::string table =
      "100 Continue, 101 Switching Protocols, 102 Processing, 200 OK, 201 Created, 202 Accepted, "
      "203 Non Authoritative Information, 204 No Content, 205 Reset Content, 206 Partial "
      "Content, 207 Multi-Status, 208 Already Reported, 226 IM Used, 300 Multiple Choices, 301 "
      "Moved Permanently, 302 Found, 303 See Other, 304 Not Modified, 305 Use Proxy, 307 "
      "Temporary Redirect, 308 Permanent Redirect, 400 Bad Request, 401 Unauthorized, 402 "
      "Payment Required, 403 Forbidden, 404 Not Found, 405 Method Not Allowed, 406 Not "
      "Acceptable, 407 Proxy Authentication Required, 408 Request Timeout, 409 Conflict, 410 "
      "Gone, 411 Length Required, 412 Precondition Failed, 413 Payload Too Large, 414 URI Too "
      "Long, 415 Unsupported Media Type, 416 Range Not Satisfiable, 417 Expectation Failed, 418 "
      "I'm a teapot, 421 Misdirected Request, 422 Unprocessable Entity, 423 Locked, 424 Failed "
      "Dependency, 426 Upgrade Required, 428 Precondition Required, 429 Too Many Requests, 431 "
      "Request Header Fields Too Large, 451 Unavailable For Legal Reasons, 500 Internal Server "
      "Error, 501 Not Implemented, 502 Bad Gateway, 503 Service Unavailable, 504 Gateway "
      "Timeout, 505 HTTP Version Not Supported, 506 Variant Also Negotiates, 507 Insufficient "
      "Storage, 508 Loop Detected, 510 Not Extended, 511 Network Authentication Required";
  // Collects the codes parsed from the table, so that the second loop can tell which codes must
  // get the fallback text.
  std::set<int> known;
  for (std::size_t start = 0; start < table.size();) {
    // The last entry has no separator after it: find gives npos, which min cuts down to the
    // table's size. "100 Continue" is 12 characters long, so the first entry ends at 12 and the
    // next starts at 14.
    const std::size_t end = std::min(table.find(", ", start), table.size());
    const std::string entry = table.substr(start, end - start);
    const int code = std::stoi(entry.substr(0, 3));
    known.insert(code);
    EXPECT_EQ(http::status_line(code), entry);
    start = end + 2;
  }
  // Guards the parsing itself: entries that were merged, lost or listed twice would leave fewer
  // than 60 codes in the set.
  ASSERT_EQ(known.size(), 60u);
  // Covers the gaps between the standard codes as well as the high end: 306 is not in the table,
  // so it must give "306 <unknown status code>".
  for (int code = 100; code <= 999; ++code) {
    if (!known.contains(code)) {
      EXPECT_EQ(http::status_line(code), std::to_string(code) + " <unknown status code>");
    }
  }
}

// Both requests go through one transport, so the second also shows that no body or body header is
// carried over from the first.
TEST(CurlTransport, SendsOnlyTheProtocolsHeadersAcceptAndContentTypeWithABody) {
  LoopbackService service;
  service.queue({.status = 200});
  service.queue({.status = 200});
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  auto transport = http::make_curl_transport();

  ASSERT_TRUE(transport->send(post(service.base_url() + "/p", R"({"a":1})")));
  ASSERT_TRUE(transport->send({.method = "GET", .url = service.base_url() + "/g"}));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  // ElementsAre matches the complete list, so a header that libcurl adds by itself, such as
  // User-Agent, would fail here. The body {"a":1} is 7 bytes long, hence the Content-Length.
  EXPECT_THAT(requests[0].headers,
              ElementsAre(Pair("accept", "*/*"), Pair("Content-Length", "7"),
                          Pair("content-type", "application/json"), Pair("Host", host)));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_THAT(requests[1].headers, ElementsAre(Pair("accept", "*/*"), Pair("Host", host)));
}

// For large bodies libcurl by default sends "Expect: 100-continue" and waits for the server before
// it sends the body; the transport must not do so.
TEST(CurlTransport, SendsALargeBodyAtOnceWithoutWaitingForContinue) {
  LoopbackService service;
  service.queue({.status = 200});
  // 3 << 20 is 3145728, so with its two quotes the body has 3145730 bytes.
  const std::string body = "\"" + std::string(3 << 20, 'x') + "\"";

  ASSERT_TRUE(http::make_curl_transport()->send(post(service.base_url() + "/p", body)));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("expect"), std::nullopt);
  EXPECT_EQ(requests[0].body, body);
}

TEST(CurlTransport, UsesMethodsOtherThanGetAndPostAsGiven) {
  LoopbackService service;
  service.queue({.status = 204});

  auto answer = http::make_curl_transport()->send(
      {.method = "DELETE", .url = service.base_url() + "/d", .json_body = "{}"});

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "DELETE");
  EXPECT_EQ(service.requests()[0].body, "{}");
}

TEST(CurlTransport, HandsTheParsedUrlOverAsItIsSerialised) {
  struct Case {
    std::string path;    // appended to the service's address
    std::string target;  // what the service must receive
  };
  // Spaces and non-ASCII bytes become percent escapes, while escapes already there stay as
  // written: %41 is not turned into A. Dot segments are resolved even when escaped, so
  // "notes/%2e%2E/y" loses "notes". The fragment is never sent, and backslashes count as slashes.
  const Case cases[] = {
      {"/api/v1/notes/abc123", "/api/v1/notes/abc123"},
      {"/api/v1/notes/a b", "/api/v1/notes/a%20b"},
      {"/api/v1/notes/%41%2F", "/api/v1/notes/%41%2F"},
      {"/api/v1/notes/\xC3\xA9", "/api/v1/notes/%C3%A9"},
      {"/api/v1/notes/../x", "/api/v1/x"},
      {"/api/v1/notes/%2e%2E/y", "/api/v1/y"},
      {"/api/v1/notes/a?b=c d", "/api/v1/notes/a?b=c%20d"},
      {"/api/v1/notes/a#fragment", "/api/v1/notes/a"},
      {"\\api\\v1", "/api/v1"},
  };
  LoopbackService service;
  auto transport = http::make_curl_transport();
  for (const auto& c : cases) {
    service.queue({.status = 200});
    ASSERT_TRUE(transport->send({.method = "GET", .url = service.base_url() + c.path})) << c.path;
    // The service keeps the requests of earlier cases too, so the last one belongs to this case.
    EXPECT_EQ(service.requests().back().target, c.target) << c.path;
  }
}

TEST(CurlTransport, NoAnswerNamesTheUrlWithoutFragmentOverLibcurlsDetail) {
  const std::string server = "http://127.0.0.1:" + std::to_string(closed_port());

  auto answer =
      http::make_curl_transport()->send({.method = "GET", .url = server + "/n#secret-password"});

  ASSERT_FALSE(answer);
  // The message repeats the URL up to "/n": a fragment can hold a secret and must not reach an
  // error text.
  EXPECT_EQ(answer.error().message, "error sending request for url (" + server + "/n)");
  ASSERT_EQ(answer.error().causes.size(), 1u);
  EXPECT_THAT(answer.error().causes[0], HasSubstr("Couldn't connect to server"));
  // The cause is libcurl's own text, so it is checked for the fragment separately.
  EXPECT_THAT(answer.error().causes[0], Not(HasSubstr("secret")));
}

TEST(CurlTransport, TextThatIsNotAnAbsoluteUrlFailsWithTheParsersMessage) {
  // Without a scheme the text fails at URL parsing, so the error is the parser's message and not
  // the "error sending request" one of a failed connection.
  auto answer = http::make_curl_transport()->send(post("host.example/api/v1/notes", "{}"));

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), make_error("relative URL without a base"));
}

TEST(CurlTransport, SpeaksOnlyHttpAndHttps) {
  LoopbackService service;
  const std::string address = "127.0.0.1:" + std::to_string(service.port());
  auto transport = http::make_curl_transport();
  // The network URLs point at a service that is really listening, so a refusal cannot be put down
  // to a closed port. The last element is spelled as a std::string because all elements of the
  // braced list must have the same type.
  for (const std::string& url :
       {"ftp://" + address + "/x", "gopher://" + address + "/x", "dict://" + address + "/x",
        "telnet://" + address, std::string("file:///etc/hostname")}) {
    auto answer = transport->send({.method = "GET", .url = url});
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().message, "error sending request for url (" + url + ")");
    ASSERT_EQ(answer.error().causes.size(), 1u) << url;
    // Tells a refused protocol from a connection that was tried and failed.
    EXPECT_THAT(answer.error().causes[0], HasSubstr("not supported")) << url;
  }
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST(CurlTransport, ABodyCutShortIsAnAnswerWhoseBodyDidNotRead) {
  LoopbackService service;
  // The body has 19 bytes and is cut after 5. Status and headers have arrived by then, so the send
  // succeeds and only the body holds the error.
  service.queue({.status = 200, .body = R"({"message":"hello"})", .cut_after = 5});

  auto answer = http::make_curl_transport()->send(post(service.base_url() + "/p", "{}"));

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_FALSE(answer->body);
  EXPECT_EQ(answer->body.error().message, "error reading response body");
  ASSERT_EQ(answer->body.error().causes.size(), 1u);
  EXPECT_THAT(answer->body.error().causes[0], HasSubstr("transfer closed"));
}

TEST(CurlTransport, LeavesASuccessBodyUnreadOnlyWhenAskedAndOnlyForSuccess) {
  LoopbackService service;
  auto transport = http::make_curl_transport();
  http::Request request{.method = "DELETE",
                        .url = service.base_url() + "/d",
                        .json_body = "{}",
                        .read_success_body = false};

  // The body is cut short on purpose: if the transport did read it, the answer would hold a read
  // error instead of the empty string expected below.
  service.queue({.status = 200, .body = "not json at all", .cut_after = 3});
  auto success = transport->send(request);
  ASSERT_TRUE(success);
  EXPECT_EQ(success->status, 200);
  EXPECT_EQ(success->body, "");

  // The same request still asks for success bodies to be skipped, but a failure's body must be
  // read.
  service.queue({.status = 404, .body = "the failure body"});
  auto failure = transport->send(request);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status, 404);
  EXPECT_EQ(failure->body, "the failure body");
}

TEST(CurlTransport, DoesNotFollowRedirects) {
  LoopbackService service;
  // The redirect leads back to the same service, so following it would show up as a second
  // recorded request.
  service.queue({.status = 302, .headers = {{"Location", service.base_url() + "/elsewhere"}}});

  auto answer = http::make_curl_transport()->send({.method = "GET", .url = service.base_url()});

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(CurlTransport, VerifiesTheServerCertificateAgainstTheTrustStore) {
  const auto& trusted = test_support::trusted_ca();
  LoopbackService service({.tls = trusted});
  LoopbackService impostor({.tls = test_support::untrusted_ca()});
  // Only the first service's CA is in the trust store; the impostor's certificate comes from
  // another one.
  auto transport = http::make_curl_transport({.ca_file = trusted.ca_certificate});

  service.queue({.status = 200, .body = "over TLS"});
  auto answer = transport->send({.method = "GET", .url = service.base_url() + "/t"});
  // The streamed text is evaluated only when the assertion fails, which is the only case where
  // error() may be called.
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "over TLS");

  auto refused = transport->send({.method = "GET", .url = impostor.base_url() + "/t"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "error sending request for url (" + impostor.base_url() + "/t)");
  ASSERT_EQ(refused.error().causes.size(), 1u);
  EXPECT_THAT(refused.error().causes[0], HasSubstr("certificate"));
  // Nothing may be sent before the certificate is accepted, so the impostor must not have seen a
  // request.
  EXPECT_THAT(impostor.requests(), IsEmpty());
}

TEST(CurlTransport, ChecksTheHostNameOfTheCertificate) {
  const auto& ca = test_support::wrong_host_ca();
  LoopbackService service({.tls = ca});

  // The transport is given this service's own CA, which leaves the host name as the reason for the
  // refusal.
  auto refused = http::make_curl_transport({.ca_file = ca.ca_certificate})
                     ->send({.method = "GET", .url = service.base_url() + "/t"});

  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().causes.size(), 1u);
  // The cause names the host that was asked for, which sets a name mismatch apart from an unknown
  // issuer.
  EXPECT_THAT(refused.error().causes[0], HasSubstr("127.0.0.1"));
  EXPECT_THAT(service.requests(), IsEmpty());
}

}  // namespace
