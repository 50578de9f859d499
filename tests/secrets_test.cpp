// What the quorrel binary lets out: no secret in an error report or on the
// wire where it does not belong, and a viewed note saved byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/loopback_service.h"
#include "support/note_service_fixture.h"

namespace {

using test_support::LoopbackService;
using test_support::ProcessResult;
using ::testing::HasSubstr;
using ::testing::Not;

// Each planted value contains the word "secret", so one substring search finds a leak of any of
// them, whichever option or fragment it came from.
TEST(Secrets, NoErrorReportShowsAFragmentOrASecret) {
  // Closes every connection without an answer.
  const LoopbackService service({.otherwise = test_support::raw_answer("")});
  const std::string base = service.base_url();
  struct Case {
    std::vector<std::string> args;
    // False where the command sends a secret by design: delete its token,
    // report the note's password, contact the message.
    bool nothing_secret_sent;
  };
  // Each row starts with --server and its URL, which puts the subcommand at args[2]; the request
  // check below depends on that.
  const Case cases[] = {
      {{"--server", base + "/#server-secret", "create", "-p", "password-secret", "text-secret"},
       true},
      {{"--server", base + "#server-secret", "view", "abc#link-secret"}, true},
      {{"--server", base + "/#server-secret", "view", "abc", "--password", "flag-secret"}, true},
      {{"--server", base + "/#server-secret", "delete", "abc#pw-secret||token-secret"}, false},
      {{"--server", base + "/#server-secret", "delete", "abc", "--token", "token-secret"}, false},
      {{"--server", base + "/#server-secret", "report", "abc#link-secret", "--reason", "spam"},
       false},
      {{"--server", base + "/#server-secret", "contact", "--name", "n", "--email", "e", "--subject",
        "s", "--message", "message-secret"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
    // The cases share one service, so the count before the run tells this command's request from
    // earlier ones. Exactly one more also means that the command did not retry.
    const std::size_t before = service.requests().size();

    const ProcessResult run = test_support::run_quorrel(c.args);

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    // The fragment swallows the endpoint path, so the request goes to "/".
    EXPECT_THAT(run.err, HasSubstr("error sending request for url (" + base + "/)\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("secret")));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string& sent = requests.back().raw;
    EXPECT_THAT(sent, testing::StartsWith(c.args[2] == "view"     ? "GET / HTTP/1.1\r\n"
                                          : c.args[2] == "delete" ? "DELETE / HTTP/1.1\r\n"
                                                                  : "POST / HTTP/1.1\r\n"));
    // Request line and headers are searched in every case, even where the body carries a secret by
    // design.
    const std::string head = sent.substr(0, sent.find("\r\n\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("secret")));
    if (c.nothing_secret_sent) {
      // For create and view the body is searched as well, so the note's text and password must not
      // appear there in plain form.
      EXPECT_THAT(sent, Not(HasSubstr("secret")));
    }
  }
}

class SavedNote : public test_support::NoteServiceTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, since create and quorrel come from it.
    NoteServiceTest::SetUp();
    char name[] = "/tmp/quorrel-saved-XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(SavedNote, HoldsExactlyTheBytesThatWereSealed) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal converted to a string would end at the
  // first one and be empty here. The 3145735 x's give a length that is no round block size, and
  // the closing NUL and CR would show trimming at the end.
  const std::string text = "\0NUL first\r\nCRLF\n\rLF CR\t\xF0\x9F\x94\x91 "s +
                           std::string((3 << 20) + 7, 'x') + "\0\r"s;
  const auto note = create(text);
  const std::string path = dir_ + "/note.bin";
  // The target already holds 4 MiB, more than the note's 3 MiB and a little, so old bytes would
  // remain at the end if saving did not truncate. The temporary stream closes at the end of this
  // statement, before the command runs.
  std::ofstream(path, std::ios::binary) << std::string(4 << 20, 'o');

  const ProcessResult run = quorrel({"view", note["url"], "--output", path});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  std::ifstream saved(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << saved.rdbuf();
  // EXPECT_TRUE with the two sizes keeps a failure from printing megabytes of content.
  EXPECT_TRUE(bytes.str() == text) << "saved " << bytes.str().size() << " bytes of " << text.size();
}

}  // namespace
