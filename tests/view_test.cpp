// `quorrel view` run as a separate process: against a loopback service for
// how it takes a given note, and against the real service for notes created
// by `quorrel create` and read back.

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

#include "models/models.h"
#include "support/fixtures.h"
#include "support/note_service_fixture.h"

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

// The service's answer for note `id` holding the sealed note given in Base64.
std::string note_answer(std::string id, std::string encrypted_content, std::string salt,
                        std::string nonce) {
  models::NoteResponse note;
  note.id = std::move(id);
  note.encrypted_content = std::move(encrypted_content);
  note.salt = std::move(salt);
  note.nonce = std::move(nonce);
  note.image_token = "image";
  return models::write(note);
}

// A note sealed once by an independent implementation of the note format.
struct InteropNote {
  std::string password, text;
  std::string answer;  // the service's answer holding it
};

InteropNote interop_note(const std::string& id) {
  const auto fixture =
      nlohmann::json::parse(read_file(QUORREL_SOURCE_DIR "/tests/fixtures/interop_note.json"));
  return {fixture["password"], fixture["text"],
          note_answer(id, fixture["encrypted_content"], fixture["salt"], fixture["nonce"])};
}

// A directory for the test's files, removed with it.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/quorrel-view-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

class ViewCommand : public LoopbackTest {
 protected:
  const TempDir dir_;
};

class ViewRoundTrip : public test_support::NoteServiceTest {
 protected:
  // Creates a note from `text` and returns its share link.
  std::string share_link(const std::string& text) { return create(text)["url"]; }

  const TempDir dir_;
};

TEST_F(ViewRoundTrip, ReadsBackWhatCreateSealed) {
  const std::string cases[] = {
      " ",
      "   \n\t  ",
      "ends in a line feed\n",
      "no line feed at the end",
      "caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x94\x91 \r\n",
      std::string(1 << 20, 'x') + "\n",
  };
  for (const auto& text : cases) {
    const ProcessResult run = quorrel({"view", share_link(text)});
    EXPECT_EQ(run.out, text);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
  }
}

TEST_F(ViewCommand, OpensANoteSealedByAnotherImplementation) {
  const InteropNote note = interop_note("fixed");
  service.queue_json(200, note.answer);

  const ProcessResult run = quorrel({"view", "fixed#" + note.password});

  EXPECT_EQ(run.out, note.text);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(service.requests().at(0).target, "/api/v1/notes/fixed");
}

TEST_F(ViewRoundTrip, WritesToAFileAndConfirmsOnStandardError) {
  const std::string link = share_link("saved text");
  const std::string new_file = dir_.path + "/new.txt";
  const std::string existing = dir_.path + "/existing.txt";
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

TEST_F(ViewRoundTrip, FullDiskLeavesTheOldOutputFileWhole) {
  const std::string link = share_link(std::string(100000, 'n'));
  const std::string path = dir_.path + "/existing.txt";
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
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path), {}), 1);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(ViewRoundTrip, TheDeleteLinkOpensTheNote) {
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
  const ProcessResult run =
      quorrel({"view", service.base_url() + "/view/abc#pw"}, {.before_exec = [] { close(1); }});

  EXPECT_EQ(
      run.err,
      "Error: Failed to write to stdout\n\nCaused by:\n    Bad file descriptor (os error 9)\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST_F(ViewCommand, ReportsAnOutputFileThatCannotBeCreated) {
  const std::string path = dir_.path + "/missing/out.txt";

  const ProcessResult run = quorrel({"view", service.base_url() + "/view/abc#pw", "-o", path});

  EXPECT_EQ(run.err, "Error: Failed to create output file: " + path +
                         "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(service.requests(), IsEmpty());  // the note keeps its views
}

TEST_F(ViewRoundTrip, OutputToStdoutAppendedToALogAppends) {
  const std::string link = share_link("the note");
  const std::string log = dir_.path + "/log";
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

TEST_F(ViewRoundTrip, ReportsAFullDisk) {
  const std::string link = share_link("text");

  const ProcessResult run = quorrel({"view", link, "-o", "/dev/full"});

  EXPECT_EQ(run.err,
            "Error: Failed to write to output file\n\nCaused by:\n"
            "    No space left on device (os error 28)\n");
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(ViewRoundTrip, FailsWithoutWritingAnything) {
  const std::string link = share_link("secret");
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
      {base_url() + "/view/note-1", password_required},
      {delete_link,
       "Error: Failed to decrypt note. Wrong password or corrupted data.\n\nCaused by:\n"
       "    Decryption failed - wrong password or corrupted data\n"},
      {"missing#pw", "Error: Server error (404 Not Found): Note not found\n"},
      {"https://host:99999/view/x#pw",
       "Error: Invalid URL format\n\nCaused by:\n    invalid port number\n"},
      {"https://host/view/#pw", "Error: Could not extract note ID from URL\n"},
  };
  const std::string output = dir_.path + "/never.txt";
  for (const auto& c : cases) {
    const ProcessResult run = quorrel({"view", c.argument, "-o", output});
    EXPECT_EQ(run.err, c.report) << c.argument;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

TEST_F(ViewCommand, WarnsAboutAnotherServerThenAboutTheFlag) {
  const InteropNote note = interop_note("x");
  service.queue_json(200, note.answer);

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
  const std::string empty = note_answer(
      "empty",
      "1xXrYJXT1IljwJozReRyjg==", "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  service.queue_json(200, empty);
  service.queue_json(200, empty);
  const std::string path = dir_.path + "/empty.txt";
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
