// The quorrel binary against the reference service, both as real processes,
// over HTTPS with a throwaway certificate authority.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/server_process.h"
#include "support/test_ca.h"

namespace {

using test_support::ProcessResult;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each test has its own temporary directory and server process. The notes live in a database file
// under dir_, so a test can call start again with other options and still find the notes it made
// before.
class ReferenceService : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char name[] = "/tmp/quorrel-service-XXXXXX";
    dir_ = mkdtemp(name);
    start({});
  }
  void TearDown() override {
    // The server goes first because its database is inside the directory removed next.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // (Re)starts the service on this test's database with extra `options`.
  void start(std::vector<std::string> options) {
    // Dropping the old server before starting the next keeps two of them from sharing one database
    // file.
    server_.reset();
    const auto& ca = test_support::trusted_ca();
    std::vector<std::string> args = {"--db",       dir_ + "/notes.db",
                                     "--tls-cert", ca.server_certificate,
                                     "--tls-key",  ca.server_key};
    args.insert(args.end(), options.begin(), options.end());
    auto started = test_support::ServerProcess::start(args);
    // A fatal assertion leaves just this function. When it fails during SetUp, googletest skips
    // the test body, so server_ is not used while empty.
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    ASSERT_THAT(server_->base_url(), StartsWith("https://"));
  }

  ProcessResult quorrel(std::vector<std::string> args, std::string stdin_data = "") {
    // The address is read at call time, so commands run after a restart reach the new server. The
    // option has to stand before the subcommand, hence the insertion at the front.
    args.insert(args.begin(), {"--server", server_->base_url()});
    return test_support::run_quorrel(
        args, {.stdin_data = std::move(stdin_data),
               .env = {{"SSL_CERT_FILE", test_support::trusted_ca().ca_certificate}}});
  }

  // Creates a note and gives the JSON form create printed.
  nlohmann::json create(const std::string& text, std::vector<std::string> settings = {}) {
    std::vector<std::string> args = {"create", "-o", "json"};
    args.insert(args.end(), settings.begin(), settings.end());
    const ProcessResult run = quorrel(args, text);
    // ASSERT_EQ works only in functions returning void, so this check records the failure and goes
    // on. If the output is not JSON, parse then throws, which also fails the test.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return nlohmann::json::parse(run.out);
  }

  std::string dir_;
  std::optional<test_support::ServerProcess> server_;
};

// True when the two files hold the same bytes, compared a block at a time.
bool same_content(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  std::string one(1 << 20, '\0');
  std::string two(1 << 20, '\0');
  for (;;) {
    first.read(one.data(), static_cast<std::streamsize>(one.size()));
    second.read(two.data(), static_cast<std::streamsize>(two.size()));
    // read gives fewer bytes than asked only at the end, so files of different length differ here.
    // After a short block the next read gives 0 for both, which ends the loop. Two files of
    // exactly 256 MiB take 256 full rounds and one empty one.
    if (first.gcount() != second.gcount()) return false;
    if (first.gcount() == 0) return true;
    const auto count = static_cast<std::size_t>(first.gcount());
    if (one.compare(0, count, two, 0, count) != 0) return false;
  }
}

TEST_F(ReferenceService, CarriesA256MiBNoteBothWays) {
  // The body limit is raised above the 256 MiB of content before anything is sent.
  start({"--max-body", "400M"});
  const std::string content = dir_ + "/content.txt";
  {
    // Lines of text with a multi-byte character, so that every block of the
    // note differs from its neighbours.
    std::ofstream file(content, std::ios::binary);
    std::string line;
    for (std::size_t written = 0, n = 0; written < (256u << 20); ++n) {
      line = "line " + std::to_string(n) + " caf\xC3\xA9 ";
      line.resize(64 - 1, '.');
      line += '\n';
      file << line;
      written += line.size();
    }
  }
  // The stream's block has ended by now, so the file is flushed and closed before another process
  // reads it.
  const ProcessResult created = quorrel({"create", "-o", "json", "--file", content});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto note = nlohmann::json::parse(created.out);

  const std::string output = dir_ + "/viewed.txt";
  const ProcessResult view = quorrel({"view", note["url"], "-o", output});
  ASSERT_EQ(view.exit_code, 0) << view.err;
  EXPECT_EQ(std::filesystem::file_size(output), 256u << 20);
  EXPECT_TRUE(same_content(content, output));
}

TEST_F(ReferenceService, CreateViewDeleteRoundTrip) {
  const std::string text = "launch codes: 0000\n\xE2\x9C\x93 caf\xC3\xA9\n";
  const auto note = create(text, {"-t", "plaintext"});
  // MatchesRegex has to match the whole string: 16 or more characters that need no escaping in a
  // URL.
  EXPECT_THAT(note["id"].get<std::string>(), MatchesRegex("[A-Za-z0-9_-]{16,}"));

  const ProcessResult view = quorrel({"view", note["url"]});
  EXPECT_EQ(view.out, text);
  EXPECT_EQ(view.err, "");

  const ProcessResult deleted = quorrel({"delete", note["delete_url"]});
  EXPECT_EQ(deleted.err,
            "Note '" + note["id"].get<std::string>() + "' has been deleted successfully.\n");
  EXPECT_EQ(deleted.exit_code, 0);

  // A deleted note answers 404, while an expired or used-up one answers 410 in the tests below.
  const ProcessResult gone = quorrel({"view", note["url"]});
  EXPECT_EQ(gone.err, "Error: Server error (404 Not Found): Note not found\n");
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.exit_code, 1);
}

TEST_F(ReferenceService, RefusesAWrongDeletionToken) {
  const auto note = create("keep me");

  const ProcessResult run = quorrel({"delete", note["id"], "--token", "not-the-token"});

  EXPECT_EQ(run.err, "Error: Server error (401 Unauthorized): Invalid deletion token\n");
  // Viewing the note afterwards shows that the refused deletion left it in place.
  EXPECT_EQ(quorrel({"view", note["url"]}).out, "keep me");
}

TEST_F(ReferenceService, AViewLimitOfOneLetsExactlyOneViewThrough) {
  const auto note = create("once", {"--max-views", "1"});

  const ProcessResult first = quorrel({"view", note["url"]});
  // The order matters: the first command uses up the single view, and the second starts after it
  // has ended.
  const ProcessResult second = quorrel({"view", note["url"]});

  EXPECT_EQ(first.out, "once");
  EXPECT_EQ(second.err, "Error: Server error (410 Gone): Note has expired or reached view limit\n");
  EXPECT_EQ(second.exit_code, 1);
}

TEST_F(ReferenceService, ExpiredNotesAreGone) {
  const auto day = create("for a day", {"--expires", "1"});
  const auto forever = create("forever", {"--expires", "0"});

  // A day and an hour later; the restarted service listens on another port,
  // so the notes are named by ID and password rather than by their links.
  start({"--clock-offset", std::to_string(25 * 3600)});
  // Joins ID and password with "#", as a link does, but leaves out the server address, which
  // quorrel then takes from --server.
  const auto by_id = [](const nlohmann::json& note) {
    return note["id"].get<std::string>() + "#" + note["password"].get<std::string>();
  };

  EXPECT_EQ(quorrel({"view", by_id(day)}).err,
            "Error: Server error (410 Gone): Note has expired or reached view limit\n");
  // An expiry of 0 sets no end: this note outlives the 90000 second jump that ended the one-day
  // note.
  EXPECT_EQ(quorrel({"view", by_id(forever)}).out, "forever");
}

TEST_F(ReferenceService, TakesReportsAndContactMessages) {
  const auto note = create("abuse");

  const ProcessResult report = quorrel({"report", note["url"], "--reason", "spam"});
  const ProcessResult contact = quorrel(
      {"contact", "-n", "Ann", "-e", "ann@example.org", "-s", "Hello", "-m", "Nice service"});

  // The service chooses the report ID, so the output is matched by pattern; the contact answer
  // below is fixed and compared whole.
  EXPECT_THAT(report.out, MatchesRegex("\xE2\x9C\x93 Abuse report submitted successfully!\n"
                                       "  Report ID: [A-Za-z0-9_-]+\n  Message: .+\n"));
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(contact.out,
            "Contact message sent successfully!\nMessage: Thank you. Your message has been "
            "received.\n");
}

}  // namespace
