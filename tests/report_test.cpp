// `quorrel report` run as a separate process against a loopback service: the
// report it sends and what it prints of the answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/models.h"
#include "support/fixtures.h"

namespace {

using models::AbuseReportRequest;
using test_support::LoopbackTest;
using test_support::ProcessResult;
using ::testing::IsEmpty;

const std::string kWarningSign = "\xE2\x9A\xA0\xEF\xB8\x8F  ";
const std::string kNoPassword =
    kWarningSign +
    "WARNING: No password provided. Reports without passwords make it nearly impossible\n"
    "   for moderators to verify the content. Consider including --password for faster\n"
    "   processing of your report.\n\n";
// Printed when a link carries a password of its own but the flag is given too.
const std::string kPasswordNotice =
    kWarningSign + "Note: Using password from --password flag, ignoring URL fragment password\n";
// The service's answer to a report, and what the command prints of it.
const std::string kReceived = R"({"id":"report-1","message":"Report received"})";
// The ID and message here are those in kReceived, so the two constants must change together.
const std::string kSuccess =
    "\xE2\x9C\x93 Abuse report submitted successfully!\n  Report ID: report-1\n"
    "  Message: Report received\n";

// Each test has its own service, which starts with no answers queued. A test queues one for each
// request it expects, runs the command, then looks at what arrived.
class ReportCommand : public LoopbackTest {
 protected:
  ProcessResult report(std::vector<std::string> args) {
    // quorrel puts --server and its value in front of this, so the final order is server option,
    // subcommand, arguments.
    args.insert(args.begin(), "report");
    return quorrel(args);
  }
  // The one report the service received.
  AbuseReportRequest sent_report() {
    const auto requests = service.requests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT_EQ does not leave the function, so this return keeps requests[0] from reading an
    // empty vector.
    if (requests.empty()) return {};
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/reports");
    return models::read<AbuseReportRequest>(requests[0].body).value();
  }
  // The result has the form base/view/a#p1, with the password in the fragment.
  std::string link(const std::string& id, const std::string& password) {
    return service.base_url() + "/view/" + id + "#" + password;
  }
};

TEST_F(ReportCommand, WarnsWhenNoPasswordIsKnownAndSendsIdsInOrder) {
  service.queue_json(201, kReceived);

  const ProcessResult run = report({"abc", "def", "abc", "-r", " spam "});

  EXPECT_EQ(run.err, kNoPassword);
  EXPECT_EQ(run.out, kSuccess);
  EXPECT_EQ(run.exit_code, 0);
  // Comparing the raw body fixes details that a parsed report would hide: the field order and the
  // explicit nulls. It also shows that the repeated ID is kept and the spaces around the reason
  // are not trimmed.
  EXPECT_EQ(service.requests().at(0).body,
            R"({"note_ids":["abc","def","abc"],"reason":" spam ","description":null,)"
            R"("reporter_email":null})");
}

TEST_F(ReportCommand, BuildsTheDescriptionFromTheFirstLinkPassword) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::optional<std::string> description;
    std::optional<std::string> email;
  };
  // The first fragment found wins, even an empty one: "abc#" before "def#later" gives "Password: "
  // and no warning. The flag beats a link's password and says so. A fragment is taken whole,
  // "||tok" included, a blank line separates the user's text from the password, and an empty email
  // is sent as "" and not as null.
  const Case cases[] = {
      {{link("a", "p1"), link("b", "p2")}, "", "Password: p1", std::nullopt},
      {{link("a", "p1"), link("b", "p2"), "-p", "flag"},
       kPasswordNotice,
       "Password: flag",
       std::nullopt},
      {{"abc", "-d", "Spam link", "-p", "pw", "-e", ""}, "", "Spam link\n\nPassword: pw", ""},
      {{"abc", "-d", "Spam link", "-e", "me@example.org"},
       kNoPassword,
       "Spam link",
       "me@example.org"},
      {{"abc#", "def#later"}, "", "Password: ", std::nullopt},
      {{"plain", "abc#p1||tok"}, "", "Password: p1||tok", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new service for each case lets the check below expect exactly one request.
    test_support::LoopbackService fresh;
    fresh.queue_json(201, kReceived);
    std::vector<std::string> args = {"report", "-r", "spam"};
    for (auto arg : c.args) {
      // The table's links were built with the fixture's address. They are rewritten to the fresh
      // service, since a link to another server would add a warning to the expected output.
      const auto at = arg.find(service.base_url());
      if (at != std::string::npos) arg.replace(at, service.base_url().size(), fresh.base_url());
      args.push_back(arg);
    }
    const ProcessResult run = test_support::run_quorrel_against(fresh, args);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_code, 0);
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto sent = models::read<AbuseReportRequest>(requests[0].body).value();
    EXPECT_EQ(sent.description, c.description);
    EXPECT_EQ(sent.reporter_email, c.email);
  }
}

TEST_F(ReportCommand, WarnsOnceAboutOtherServers) {
  service.queue_json(201, kReceived);

  const ProcessResult run =
      report({"https://b.example/view/x#pw", "https://c.example/view/y", "-r", "spam"});

  // Two foreign servers give one warning, which names the first. The "#pw" on the first link keeps
  // the missing-password warning out of the output.
  EXPECT_EQ(run.err, kWarningSign +
                         "Warning: URL contains server 'https://b.example' but using "
                         "--server value '" +
                         service.base_url() +
                         "'\n   The report will be submitted to: " + service.base_url() + "\n\n");
  EXPECT_EQ(sent_report().note_ids, (std::vector<std::string>{"x", "y"}));
}

TEST_F(ReportCommand, RefusesBeforeSendingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The order of the checks shows here: a blank reason is reported before the malformed link
  // beside it, while the warning about another server is printed before a later link fails. No
  // answer is queued, so a request that did go out would also fail the test in the service.
  const Case cases[] = {
      {{"-r", "spam"}, "Error: At least one note ID must be provided\n"},
      {{"abc", "-r", "   "}, "Error: Reason cannot be empty\n"},
      {{"https://", "-r", " \t"}, "Error: Reason cannot be empty\n"},
      {{"abc", "https://", "def#pw", "-r", "spam"}, "Error: empty host\n"},
      {{"https://x.example/view/a", "https://", "-r", "spam"},
       kWarningSign +
           "Warning: URL contains server 'https://x.example' but using --server value '" +
           service.base_url() + "'\n   The report will be submitted to: " + service.base_url() +
           "\n\nError: empty host\n"},
      {{"https://host/view/", "-r", "spam"}, "Error: Could not extract note ID from URL\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = report(c.args);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
  }
  // The cases share one service, so a single look at the end covers them together.
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST_F(ReportCommand, PrintsTheAnswerOnlyWhenItReads) {
  service.queue_json(201, R"({"id":"r-1","message":"Thanks"})");
  // Queued answers are handed out in order, so the second command gets this one. Its status is a
  // success but it has no message, which makes it unreadable as a report answer.
  service.queue_json(201, R"({"id":"r-2"})");

  const ProcessResult good = report({"abc#pw", "-r", "spam"});
  const ProcessResult bad = report({"abc#pw", "-r", "spam"});

  EXPECT_EQ(good.out,
            "\xE2\x9C\x93 Abuse report submitted successfully!\n  Report ID: r-1\n"
            "  Message: Thanks\n");
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.exit_code, 1);
  // Just the start is compared, because the parser's own detail may follow.
  EXPECT_THAT(bad.err, ::testing::StartsWith("Error: Failed to parse abuse report response\n"));
}

}  // namespace
