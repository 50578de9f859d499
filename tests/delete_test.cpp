// `quorrel delete` run as a separate process: against a loopback service for
// the request it sends, against the real service for the answers it reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/note_service_fixture.h"

namespace {

using test_support::LoopbackTest;
using test_support::ProcessResult;
using ::testing::IsEmpty;

const std::string kTokenRequired =
    "Error: Deletion token required. Provide via --token flag or include in URL fragment (e.g., "
    "https://quorrel.app/view/abc123#password||token)\n";
const std::string kTokenNotice =
    "Note: Using token from --token flag, ignoring URL fragment token\n";

class DeleteCommand : public LoopbackTest {
 protected:
  // Runs delete and checks the one request it sent.
  ProcessResult expect_deleted(std::vector<std::string> args, const std::string& target,
                               const std::string& token) {
    service.queue({.status = 204});
    args.insert(args.begin(), "delete");
    const ProcessResult run = quorrel(args);
    const auto requests = service.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].method, "DELETE");
      EXPECT_EQ(requests[0].target, target);
      EXPECT_EQ(requests[0].body, "{\"deletion_token\":\"" + token + "\"}");
    }
    EXPECT_EQ(run.out, "");
    return run;
  }
};

TEST_F(DeleteCommand, DeletesByIdWithTheTokenFlag) {
  const ProcessResult run =
      expect_deleted({"abc123", "--token", "t0k"}, "/api/v1/notes/abc123", "t0k");
  EXPECT_EQ(run.err, "Note 'abc123' has been deleted successfully.\n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(DeleteCommand, TakesTheTokenFromADeleteLink) {
  const ProcessResult run = expect_deleted({service.base_url() + "/view/abc123#pw||t0k||more"},
                                           "/api/v1/notes/abc123", "t0k");
  EXPECT_EQ(run.err, "Note 'abc123' has been deleted successfully.\n");
}

TEST_F(DeleteCommand, SendsAnEmptyTokenAsGiven) {
  const ProcessResult run = expect_deleted({"abc123#pw||"}, "/api/v1/notes/abc123", "");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(DeleteCommand, PrefersTheFlagEvenWhenBothTokensAreEqual) {
  const ProcessResult run =
      expect_deleted({"abc#pw||same", "-t", "same"}, "/api/v1/notes/abc", "same");
  EXPECT_EQ(run.err, kTokenNotice + "Note 'abc' has been deleted successfully.\n");
}

TEST_F(DeleteCommand, AnArgumentWithoutIdSendsAnEmptyId) {
  const ProcessResult run = expect_deleted({"#pw||t0k"}, "/api/v1/notes/", "t0k");
  EXPECT_EQ(run.err, "Note '' has been deleted successfully.\n");
}

TEST_F(DeleteCommand, WarnsWithoutASignAboutALinkOnAnotherServer) {
  const ProcessResult run = expect_deleted({"https://other.example/view/n1#pw||t0k", "-t", "flag"},
                                           "/api/v1/notes/n1", "flag");
  EXPECT_EQ(run.err,
            "Warning: URL contains server 'https://other.example' but using --server value '" +
                service.base_url() + "'\n   The note will be deleted from: " + service.base_url() +
                "\n\n" + kTokenNotice + "Note 'n1' has been deleted successfully.\n");
}

TEST_F(DeleteCommand, RefusesBeforeSendingWhenNoTokenIsKnown) {
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  const Case cases[] = {
      {{"abc123"}, kTokenRequired},
      {{"abc123#"}, kTokenRequired},
      {{service.base_url() + "/view/abc123#password-only"}, kTokenRequired},
      {{"1x://host/view/a#p||t"},
       "Error: Invalid URL format\n\nCaused by:\n    relative URL without a base\n"},
      {{"https://host/#p||t"}, "Error: Could not extract note ID from URL\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"delete"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = quorrel(args);
    EXPECT_EQ(run.err, c.report);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
  }
  EXPECT_THAT(service.requests(), IsEmpty());
}

using DeleteRoundTrip = test_support::NoteServiceTest;

TEST_F(DeleteRoundTrip, ReportsTheServiceAnswer) {
  const auto note = create("text", {"-p", "pw"});
  const std::string id = note["id"];
  const std::string token = note["deletion_token"];

  const ProcessResult wrong = quorrel({"delete", id, "-t", "wrong"});
  const ProcessResult right = quorrel({"delete", id, "-t", token});
  const ProcessResult again = quorrel({"delete", id, "-t", token});

  EXPECT_EQ(wrong.err, "Error: Server error (401 Unauthorized): Invalid deletion token\n");
  EXPECT_EQ(right.exit_code, 0);
  EXPECT_EQ(again.err, "Error: Server error (404 Not Found): Note not found\n");
  EXPECT_EQ(again.exit_code, 1);
}

}  // namespace
