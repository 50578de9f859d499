// `quorrel contact` run as a separate process against a loopback service: the
// message it sends and what it prints of the answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

using test_support::LoopbackService;
using test_support::LoopbackTest;
using test_support::ProcessResult;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The contact command line for the four values.
std::vector<std::string> contact_args(std::string name, std::string email, std::string subject,
                                      std::string message) {
  return {"contact",   "--name",           std::move(name), "--email",         std::move(email),
          "--subject", std::move(subject), "--message",     std::move(message)};
}

// Values that pass the command's checks, for tests that are about the server or its answer.
const std::vector<std::string> kValidArgs = contact_args("Ann", "ann@example.org", "Hi", "Hello");

// The service's answer to a message, and what the command prints of it.
const std::string kReceived = R"({"message":"Message received"})";
const std::string kSent = "Contact message sent successfully!\nMessage: Message received\n";

// The service and the quorrel() helper come from LoopbackTest.
class ContactCommand : public LoopbackTest {};

TEST_F(ContactCommand, SendsTheValuesAsTypedAndPrintsTheAnswer) {
  // Queued first, because the call below returns only when the process has ended, and the process
  // needs its answer before that.
  service.queue_json(200, kReceived);

  const ProcessResult run =
      quorrel(contact_args(" Ann\t", "no at-sign", " Hi there ", "two\nlines \"quoted\" \xC3\xA9"));

  EXPECT_EQ(run.out, kSent);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  const auto requests = service.requests();
  // Fatal, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/contact");
  EXPECT_EQ(requests[0].body, R"({"name":" Ann\t","email":"no at-sign","subject":" Hi there ",)"
                              R"("message":"two\nlines \"quoted\" )"
                              "\xC3\xA9\"}");
}

TEST_F(ContactCommand, ABlankValueEndsTheCommandBeforeAnyRequest) {
  // U+00A0 and U+3000 in UTF-8: blank means Unicode white space, not just the ASCII kind.
  const std::string no_break_space = "\xC2\xA0";
  const std::string ideographic_space = "\xE3\x80\x80";
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  // With all four values empty only the name is reported: the command stops at the first blank
  // value. The other rows leave one value blank each.
  const Case cases[] = {
      {contact_args(" \t ", "a@b", "s", "m"), "Error: Name cannot be empty\n"},
      {contact_args("", "", "", ""), "Error: Name cannot be empty\n"},
      {contact_args("n", "\n\r", "s", "m"), "Error: Email cannot be empty\n"},
      {contact_args("n", "a@b", ideographic_space, "m"), "Error: Subject cannot be empty\n"},
      {contact_args("n", "a@b", "s", no_break_space), "Error: Message cannot be empty\n"},
      {contact_args("n", "a@b", "s", ""), "Error: Message cannot be empty\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = quorrel(c.args);
    EXPECT_EQ(run.err, c.report);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
  }
  // Checked once after the loop, this covers all the rows: not one of them reached the service.
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST_F(ContactCommand, PrintsAnEmptyAnswerMessageAsIs) {
  service.queue_json(200, R"({"message":""})");

  const ProcessResult run = quorrel(kValidArgs);

  // The label and its trailing space are printed even with nothing to follow them.
  EXPECT_EQ(run.out, "Contact message sent successfully!\nMessage: \n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(ContactCommand, ReportsFailureAnswersAndUnreadableAnswersWithoutPrintingResults) {
  struct Case {
    test_support::ScriptedAnswer answer;
    std::string report_start;
  };
  // The first row's error text is taken from the JSON body. The second body is not JSON, so the
  // text becomes "Unknown error". The third has a success status but lacks the "message" field,
  // which is a parse failure with its chain of causes.
  const Case cases[] = {
      {{.status = 429, .body = R"({"error":"Slow down","code":"RATE_LIMITED"})"},
       "Error: Server error (429 Too Many Requests): Slow down\n"},
      {{.status = 500, .body = "<html>oops</html>"},
       "Error: Server error (500 Internal Server Error): Unknown error\n"},
      {{.status = 200, .body = R"({"msg":"x"})"},
       "Error: Failed to parse contact response\n\nCaused by:\n"
       "    0: error decoding response body\n"
       "    1: missing field `message`"},
  };
  for (const auto& c : cases) {
    // One answer is queued just before each run, which keeps rows and answers paired.
    service.queue(c.answer);
    const ProcessResult run = quorrel(kValidArgs);
    EXPECT_THAT(run.err, StartsWith(c.report_start));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
  }
}

TEST_F(ContactCommand, DropsTrailingSlashesOfTheServer) {
  service.queue_json(200, kReceived);
  // The server is given explicitly here so that slashes can be added to it. If they were kept, the
  // request target would begin with several slashes instead of one.
  std::vector<std::string> args = {"--server", service.base_url() + "///"};
  args.insert(args.end(), kValidArgs.begin(), kValidArgs.end());

  const ProcessResult run = test_support::run_quorrel(args);

  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/api/v1/contact");
}

TEST(ContactUnreachable, AServerWithoutASchemeIsNotContacted) {
  std::vector<std::string> args = {"--server", "host.example"};
  args.insert(args.end(), kValidArgs.begin(), kValidArgs.end());

  const ProcessResult run = test_support::run_quorrel(args);

  // A single cause is printed without a number; a longer chain, as in the next test, is numbered
  // from 0.
  EXPECT_EQ(run.err,
            "Error: Failed to send request to server\n\nCaused by:\n"
            "    relative URL without a base\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 1);
}

TEST(ContactUnreachable, AClosedPortIsAFailureToSend) {
  std::string server;
  {
    // The service lives only in this block. Its URL is copied out, and once the block ends nothing
    // listens on that port.
    LoopbackService gone;
    server = gone.base_url();
  }
  std::vector<std::string> args = {"--server", server};
  args.insert(args.end(), kValidArgs.begin(), kValidArgs.end());

  const ProcessResult run = test_support::run_quorrel(args);

  // The comparison stops after "1: ", and the next check looks for one phrase in the remaining
  // text, so its exact wording may vary.
  EXPECT_THAT(run.err, StartsWith("Error: Failed to send request to server\n\nCaused by:\n"
                                  "    0: error sending request for url (" +
                                  server + "/api/v1/contact)\n    1: "));
  EXPECT_THAT(run.err, HasSubstr("Couldn't connect to server"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 1);
}

TEST(ContactOverHttps, TrustsTheAuthorityNamedBySslCertFile) {
  LoopbackService service({.tls = test_support::trusted_ca()});
  service.queue_json(200, kReceived);

  const ProcessResult run = test_support::run_quorrel_against(service, kValidArgs);

  EXPECT_EQ(run.out, kSent);
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ContactOverHttps, RefusesACertificateFromAnotherAuthority) {
  LoopbackService service({.tls = test_support::untrusted_ca()});
  test_support::ProcessOptions trust_another;
  // The client is given a valid authority, just not the one behind the service's certificate, so
  // the refusal comes from the mismatch and not from an absent trust file.
  trust_another.env.emplace_back("SSL_CERT_FILE", test_support::trusted_ca().ca_certificate);
  std::vector<std::string> args = {"--server", service.base_url()};
  args.insert(args.end(), kValidArgs.begin(), kValidArgs.end());

  const ProcessResult run = test_support::run_quorrel(args, trust_another);

  EXPECT_THAT(run.err, StartsWith("Error: Failed to send request to server\n"));
  EXPECT_THAT(run.err, HasSubstr("certificate"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 1);
  // The handshake fails before the HTTP request is sent, so the message never reaches the service.
  EXPECT_THAT(service.requests(), IsEmpty());
}

}  // namespace
