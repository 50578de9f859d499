// `quorrel view`, and notes created by `quorrel create` read back by it, run
// as separate processes against a loopback service.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fixtures.h"

namespace {

using test_support::LoopbackTest;
using test_support::ProcessResult;
using ::testing::IsEmpty;

const std::string kWarningSign = "\xE2\x9A\xA0\xEF\xB8\x8F  ";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A note sealed once by an independent implementation of the note format.
struct InteropNote {
  std::string password, text;
  test_support::StoredNote stored;
};

InteropNote interop_note() {
  const auto fixture =
      nlohmann::json::parse(read_file(QUORREL_SOURCE_DIR "/tests/fixtures/interop_note.json"));
  InteropNote note{fixture["password"], fixture["text"], {}};
  note.stored.note.encrypted_content = fixture["encrypted_content"];
  note.stored.note.salt = fixture["salt"];
  note.stored.note.nonce = fixture["nonce"];
  return note;
}

class ViewCommand : public LoopbackTest {
 protected:
  void SetUp() override {
    char name[] = "/tmp/quorrel-view-XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates a note from `text` on standard input and returns its share link.
  std::string create(const std::string& text) {
    const ProcessResult run = quorrel({"create", "-o", "json"}, {.stdin_data = text});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return nlohmann::json::parse(run.out)["url"];
  }

  std::string dir_;
};

TEST_F(ViewCommand, ReadsBackWhatCreateSealed) {
  const std::string cases[] = {
      " ",
      "   \n\t  ",
      "ends in a line feed\n",
      "no line feed at the end",
      "caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x94\x91 \r\n",
      std::string(1 << 20, 'x') + "\n",
  };
  for (const auto& text : cases) {
    const ProcessResult run = quorrel({"view", create(text)});
    EXPECT_EQ(run.out, text);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
  }
}

TEST_F(ViewCommand, OpensANoteSealedByAnotherImplementation) {
  const InteropNote note = interop_note();
  service.put_note("fixed", note.stored);

  const ProcessResult run = quorrel({"view", "fixed#" + note.password});

  EXPECT_EQ(run.out, note.text);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(service.requests().at(0).target, "/api/v1/notes/fixed");
}

TEST_F(ViewCommand, WritesToAFileAndConfirmsOnStandardError) {
  const std::string link = create("saved text");
  const std::string new_file = dir_ + "/new.txt";
  const std::string existing = dir_ + "/existing.txt";
  std::ofstream(existing) << "a much longer previous content";

  for (const auto& path : {new_file, existing}) {
    const ProcessResult run = quorrel({"view", link, "--output", path});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "\xE2\x9C\x93 Note decrypted and saved to: " + path + "\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(read_file(path), "saved text");
  }
  struct stat info {};
  ASSERT_EQ(stat(new_file.c_str(), &info), 0);
  // A decrypted note is for its owner only, whatever the umask; a replaced
  // file keeps the mode it had.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ViewCommand, FullDiskLeavesTheOldOutputFileWhole) {
  const std::string link = create(std::string(100000, 'n'));
  const std::string path = dir_ + "/existing.txt";
  std::ofstream(path) << "previous content";
  chmod(path.c_str(), 0640);

  // A file size limit stands in for a full disk: writes past it fail.
  const ProcessResult run = quorrel({"view", link, "-o", path}, {.before_exec = [] {
                                      signal(SIGXFSZ, SIG_IGN);
                                      const rlimit small{4096, 4096};
                                      setrlimit(RLIMIT_FSIZE, &small);
                                    }});

  EXPECT_EQ(
      run.err,
      "Error: Failed to write to output file\n\nCaused by:\n    File too large (os error 27)\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(path), "previous content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(ViewCommand, TheDeleteLinkOpensTheNote) {
  const ProcessResult created =
      quorrel({"create", "-o", "json", "--max-views", "1"}, {.stdin_data = "read me once"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string delete_link = nlohmann::json::parse(created.out)["delete_url"];

  const ProcessResult run = quorrel({"view", delete_link});

  EXPECT_EQ(run.out, "read me once");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(ViewCommand, ClosedStdoutFailsBeforeTheNoteIsFetched) {
  const std::string link = create("secret");

  const ProcessResult run = quorrel({"view", link}, {.before_exec = [] { close(1); }});

  EXPECT_EQ(
      run.err,
      "Error: Failed to write to stdout\n\nCaused by:\n    Bad file descriptor (os error 9)\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(service.requests().size(), 1u);  // the create only
}

TEST_F(ViewCommand, ReportsAnOutputFileThatCannotBeCreated) {
  const std::string link = create("text");
  const std::string path = dir_ + "/missing/out.txt";

  const ProcessResult run = quorrel({"view", link, "-o", path});

  EXPECT_EQ(run.err, "Error: Failed to create output file: " + path +
                         "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(service.requests().size(), 1u);  // the create only: the note keeps its views
}

TEST_F(ViewCommand, OutputToStdoutAppendedToALogAppends) {
  const std::string link = create("the note");
  const std::string log = dir_ + "/log";
  std::ofstream(log) << "earlier line\n";
  struct stat before {};
  ASSERT_EQ(stat(log.c_str(), &before), 0);
  const int appending = open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);

  // As `quorrel view -o /dev/stdout LINK >> log`.
  const ProcessResult run = quorrel({"view", link, "-o", "/dev/stdout"},
                                    {.before_exec = [appending] { dup2(appending, 1); }});
  close(appending);

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "\xE2\x9C\x93 Note decrypted and saved to: /dev/stdout\n");
  EXPECT_EQ(read_file(log), "earlier line\nthe note");
  struct stat after {};
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(ViewCommand, ReportsAFullDisk) {
  const std::string link = create("text");

  const ProcessResult run = quorrel({"view", link, "-o", "/dev/full"});

  EXPECT_EQ(run.err,
            "Error: Failed to write to output file\n\nCaused by:\n"
            "    No space left on device (os error 28)\n");
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(ViewCommand, FailsWithoutWritingAnything) {
  const std::string link = create("secret");
  const std::string delete_link = link.substr(0, link.find('#')) + "#wrong||token-1";
  const std::string password_required =
      "Error: Password required. Provide via --password flag or include in URL fragment (e.g., "
      "https://quorrel.app/view/abc123#password)\n";
  struct Case {
    std::string argument;
    std::string report;
  };
  const Case cases[] = {
      {"note-1", password_required},
      {service.base_url() + "/view/note-1", password_required},
      {delete_link,
       "Error: Failed to decrypt note. Wrong password or corrupted data.\n\nCaused by:\n"
       "    Decryption failed - wrong password or corrupted data\n"},
      {"missing#pw", "Error: Server error (404 Not Found): Note not found\n"},
      {"https://host:99999/view/x#pw",
       "Error: Invalid URL format\n\nCaused by:\n    invalid port number\n"},
      {"https://host/view/#pw", "Error: Could not extract note ID from URL\n"},
  };
  const std::string output = dir_ + "/never.txt";
  for (const auto& c : cases) {
    const ProcessResult run = quorrel({"view", c.argument, "-o", output});
    EXPECT_EQ(run.err, c.report) << c.argument;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

TEST_F(ViewCommand, WarnsAboutAnotherServerThenAboutTheFlag) {
  const InteropNote note = interop_note();
  service.put_note("x", note.stored);

  const ProcessResult run =
      quorrel({"view", "https://elsewhere.example/view/x#not-it", "--password", note.password});

  EXPECT_EQ(run.err, kWarningSign +
                         "Warning: URL contains server 'https://elsewhere.example' but "
                         "using --server value '" +
                         service.base_url() + "'\n   The note will be fetched from: " +
                         service.base_url() + "\n\n" + kWarningSign +
                         "Note: Using password from --password flag, ignoring URL fragment "
                         "password\n");
  EXPECT_EQ(run.out, note.text);
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(ViewCommand, AnEmptyNoteGivesNoOutputAndAnEmptyFile) {
  // The empty text sealed under the empty password: the tag alone.
  test_support::StoredNote empty;
  empty.note.encrypted_content = "1xXrYJXT1IljwJozReRyjg==";
  empty.note.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  empty.note.nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  service.put_note("empty", empty);
  const std::string path = dir_ + "/empty.txt";
  std::ofstream(path) << "old content";

  const ProcessResult to_stdout = quorrel({"view", "empty#"});
  const ProcessResult to_file = quorrel({"view", "empty#", "-o", path});

  EXPECT_EQ(to_stdout.out, "");
  EXPECT_EQ(to_stdout.err, "");
  EXPECT_EQ(to_stdout.exit_code, 0);
  EXPECT_EQ(to_file.exit_code, 0);
  EXPECT_EQ(read_file(path), "");
}

}  // namespace
