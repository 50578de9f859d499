// `quorrel create` run as a separate process: against a loopback service for
// what it sends and prints, against the real service for a round trip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "models/models.h"
#include "support/fixtures.h"
#include "support/note_service_fixture.h"

namespace {

using models::ContentType;
using models::CreateNoteRequest;
using test_support::LoopbackTest;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

const std::string kImportant =
    "IMPORTANT: The password is embedded in the URL fragment (after #)\n"
    "           Save it securely - it cannot be recovered!\n";

// A scratch directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/quorrel-create-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

// The service's answer to a created note "note-1" with deletion token "token-1".
const std::string kCreated = R"({"id":"note-1","deletion_token":"token-1"})";

using CreateCommand = LoopbackTest;

TEST_F(CreateCommand, PrintsTheTextFormWithDeleteAccess) {
  service.queue_json(201, kCreated);

  const ProcessResult run = quorrel({"create", "-p", "pw", "hello"});

  const std::string share = service.base_url() + "/view/note-1#pw";
  EXPECT_EQ(run.out,
            "Note created successfully!\n\nNote ID: note-1\nPassword: pw\n"
            "Deletion Token: token-1\n\nShare this URL:\n" +
                share + "\n\nURL with delete access:\n" + share + "||token-1\n\n" + kImportant);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(CreateCommand, PrintsTheJsonFormSortedByKey) {
  service.queue_json(201, kCreated);

  const ProcessResult run = quorrel({"create", "-p", "p\"w/\xC3\xA9", "-o", "json", "hello"});

  const std::string share = service.base_url() + "/view/note-1#p\\\"w/\xC3\xA9";
  EXPECT_EQ(run.out, "{\n  \"delete_url\": \"" + share +
                         "||token-1\",\n  \"deletion_token\": \"token-1\",\n  \"id\": \"note-1\",\n"
                         "  \"password\": \"p\\\"w/\xC3\xA9\",\n  \"url\": \"" +
                         share + "\"\n}\n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(CreateCommand, LeavesOutDeleteAccessWhenTheServiceGivesNoToken) {
  service.queue_json(201, R"({"id":"abc"})");
  service.queue_json(201, R"({"id":"abc","deletion_token":null})");

  const ProcessResult text = quorrel({"create", "-p", "", "-o", "JSON", "hello"});
  const ProcessResult json = quorrel({"create", "-p", "", "-o", "json", "hello"});

  EXPECT_EQ(text.out,
            "Note created successfully!\n\nNote ID: abc\nPassword: \n\nShare this URL:\n" +
                service.base_url() + "/view/abc#\n\n" + kImportant);
  EXPECT_EQ(json.out, "{\n  \"id\": \"abc\",\n  \"password\": \"\",\n  \"url\": \"" +
                          service.base_url() + "/view/abc#\"\n}\n");
}

TEST_F(CreateCommand, GeneratesAPasswordAndPutsItInTheLink) {
  service.queue_json(201, kCreated);

  const ProcessResult run = quorrel({"create", "-o", "json", "hello"});

  EXPECT_THAT(run.out, MatchesRegex(".*\"password\": \"[A-Za-z0-9_-]{24}\".*"));
  const auto password = run.out.substr(run.out.find("\"password\": \"") + 13, 24);
  EXPECT_NE(run.out.find("/view/note-1#" + password + "\""), std::string::npos);
}

TEST_F(CreateCommand, FillsTheRequestFromTheSettings) {
  struct Case {
    std::vector<std::string> settings;
    ContentType type;
    std::optional<std::uint32_t> expires;
    std::optional<std::int32_t> max_views;
  };
  const Case cases[] = {
      {{}, ContentType::markdown, 7, std::nullopt},
      {{"-t", "PlainText", "-e", "0", "-m", "5"}, ContentType::plaintext, std::nullopt, 5},
      {{"--content-type=PLAINTEXT", "--expires=30", "--max-views=1"},
       ContentType::plaintext,
       30,
       1},
      {{"-tMarkdown", "-e1", "-m3"}, ContentType::markdown, 1, 3},
  };
  for (const auto& c : cases) {
    test_support::LoopbackService fresh;
    fresh.queue_json(201, kCreated);
    std::vector<std::string> args = {"create", "-p", "pw"};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    args.push_back("some text");
    ASSERT_EQ(test_support::run_quorrel_against(fresh, args).exit_code, 0);
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto sent = models::read<CreateNoteRequest>(requests[0].body).value();
    EXPECT_EQ(sent.content_type, c.type);
    EXPECT_EQ(sent.expires_in_days, c.expires);
    EXPECT_EQ(sent.max_views, c.max_views);
    // 9 bytes of text and the 16-byte tag, in Base64.
    EXPECT_EQ(sent.encrypted_content.size(), 36u);
    EXPECT_THAT(sent.salt, MatchesRegex("[A-Za-z0-9+/]{22}=="));
    EXPECT_THAT(sent.nonce, MatchesRegex("[A-Za-z0-9+/]{32}"));
  }
}

TEST_F(CreateCommand, RejectsBadInputBeforeAnythingIsSent) {
  ScratchDir dir;
  const std::string not_utf8 = dir.file("latin1.txt", "caf\xE9\n");
  const std::string empty = dir.file("empty.txt", "");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string report;
  };
  const Case cases[] = {
      {{}, "", "Error: Content cannot be empty\n"},
      {{""}, "", "Error: Content cannot be empty\n"},
      {{"--file", empty, "text"}, "", "Error: Content cannot be empty\n"},
      {{"", "--expires", "2", "-t", "md"}, "", "Error: Content cannot be empty\n"},
      {{"x", "-t", "text"}, "", "Error: Invalid content type. Use 'markdown' or 'plaintext'\n"},
      {{"x", "-t", "md", "-e", "2"},
       "",
       "Error: Invalid content type. Use 'markdown' or 'plaintext'\n"},
      {{"x", "-t", ""}, "", "Error: Invalid content type. Use 'markdown' or 'plaintext'\n"},
      {{"x", "-e", "2", "-m", "2"},
       "",
       "Error: Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30\n"},
      {{"x", "-e", "365"},
       "",
       "Error: Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30\n"},
      {{"x", "--max-views=-1"},
       "",
       "Error: Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5\n"},
      {{"x", "-m", "2"}, "", "Error: Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5\n"},
      {{"--file", dir.file("x", "") + ".missing"},
       "",
       "Error: Failed to read file: " + dir.file("x", "") +
           ".missing\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"--file", not_utf8},
       "",
       "Error: Failed to read file: " + not_utf8 +
           "\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
      {{},
       "ok\xFF",
       "Error: Failed to read from stdin\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = quorrel(args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(run.err, c.report);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
  }
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST_F(CreateCommand, PrintsNothingWhenTheServiceFails) {
  service.queue_json(500, "oops");

  const ProcessResult run = quorrel({"create", "hello"});

  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Server error (500 Internal Server Error): Unknown error\n");
  EXPECT_EQ(run.exit_code, 1);
}

using CreateRoundTrip = test_support::NoteServiceTest;

TEST_F(CreateRoundTrip, TakesTheFileOverThePositionalText) {
  ScratchDir dir;
  const std::string path = dir.file("note.md", "from the file\n");

  const auto note = create("", {"-p", "pw", "--file", path, "positional"});
  const ProcessResult view = quorrel({"view", note["id"].get<std::string>() + "#pw"});

  EXPECT_EQ(view.out, "from the file\n");
}

}  // namespace
