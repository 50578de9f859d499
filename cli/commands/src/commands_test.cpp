// The five commands in-process, against a scripted transport: the order of
// their checks before anything is sent, what each failure prints, what
// request goes out, and how they stand up to a service that lies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>

#include "build_config.h"
#include "commands/contact.h"
#include "commands/create.h"
#include "commands/delete.h"
#include "commands/report.h"
#include "commands/view.h"
#include "crypto/crypto.h"
#include "fake_world_test.h"
#include "models/models.h"
#include "platform/temporary_files.h"

namespace {

using commands::testing::FakeWorld;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kServer = "https://notes.example";
const std::string kTokenRequired =
    "Deletion token required. Provide via --token flag or include in URL fragment (e.g., " +
    std::string(kDefaultServer) + "/view/abc123#password||token)";

// One command run with its values, as a call on a world.
using CommandRun = std::function<Result<void>(FakeWorld&)>;

CommandRun create(commands::create::Args args) {
  return [args](FakeWorld& world) {
    return commands::create::execute(world.context(), args, kServer);
  };
}
CommandRun view(commands::view::Args args) {
  return
      [args](FakeWorld& world) { return commands::view::execute(world.context(), args, kServer); };
}
CommandRun delete_(commands::delete_::Args args) {
  return [args](FakeWorld& world) {
    return commands::delete_::execute(world.context(), args, kServer);
  };
}
CommandRun report(commands::report::Args args) {
  return [args](FakeWorld& world) {
    return commands::report::execute(world.context(), args, kServer);
  };
}
CommandRun contact(commands::contact::Args args) {
  return [args](FakeWorld& world) {
    return commands::contact::execute(world.context(), args, kServer);
  };
}

commands::create::Args create_args(std::optional<std::string> content) {
  return {.content = std::move(content),
          .file = std::nullopt,
          .content_type = "markdown",
          .expires = 7,
          .max_views = 0,
          .password = std::nullopt,
          .output = "text"};
}

// A NoteResponse body holding `text` sealed under `password`.
std::string sealed_note(std::string_view text, const std::string& password) {
  auto sealed = crypto::seal_note(text, password);
  EXPECT_TRUE(sealed.has_value());
  models::NoteResponse note{};
  note.id = "abc";
  note.encrypted_content = sealed->encrypted_content;
  note.salt = sealed->salt;
  note.nonce = sealed->nonce;
  return models::write(note);
}

TEST(Commands, RefuseBeforeBuildingAClientOrSendingAnything) {
  struct Case {
    const char* name;
    CommandRun run;
    std::string message;
    std::string err = "";
    std::string stdin_data = "";
    bool stdout_open = true;
  };
  auto with = [](std::optional<std::string> content, auto change) {
    auto args = create_args(std::move(content));
    change(args);
    return args;
  };
  const Case cases[] = {
      {"empty stdin", create(create_args(std::nullopt)), "Content cannot be empty"},
      {"empty content with bad expiry", create(with("", [](auto& a) { a.expires = 2; })),
       "Content cannot be empty"},
      {"content type", create(with("x", [](auto& a) { a.content_type = "md"; })),
       "Invalid content type. Use 'markdown' or 'plaintext'"},
      {"expiry", create(with("x", [](auto& a) { a.expires = 365; })),
       "Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30"},
      {"max views", create(with("x", [](auto& a) { a.max_views = -1; })),
       "Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5"},
      {"create, stdout closed", create(create_args("x")), "Failed to write to stdout", "", "",
       false},
      {"create, stdout closed and bad content type",
       create(with("x", [](auto& a) { a.content_type = "md"; })),
       "Invalid content type. Use 'markdown' or 'plaintext'", "", "", false},
      {"view without password", view({"abc", std::nullopt, std::nullopt}),
       "Password required. Provide via --password flag or include in URL fragment (e.g., " +
           std::string(kDefaultServer) + "/view/abc123#password)"},
      {"view of a broken link", view({"https://", std::nullopt, std::nullopt}),
       "Invalid URL format"},
      {"view to a closed stdout", view({"abc#pw", std::nullopt, std::nullopt}),
       "Failed to write to stdout", "", "", false},
      {"view to a file in a missing directory", view({"abc#pw", std::nullopt, "/nonexistent/o"}),
       "Failed to create output file: /nonexistent/o"},
      {"delete without token", delete_({"https://notes.example/view/abc#pw", std::nullopt}),
       kTokenRequired},
      {"delete on another server", delete_({"https://other.example/view/abc#pw", std::nullopt}),
       kTokenRequired,
       "Warning: URL contains server 'https://other.example' but using --server value "
       "'https://notes.example'\n   The note will be deleted from: https://notes.example\n\n"},
      {"report without notes", report({{}, "spam", {}, {}, {}}),
       "At least one note ID must be provided"},
      {"report with a blank reason", report({{"https://"}, " \t", {}, {}, {}}),
       "Reason cannot be empty"},
      {"contact, name and email blank", contact({" ", "", "s", "m"}), "Name cannot be empty"},
      {"contact, message a no-break space", contact({"n", "e", "s", "\xC2\xA0"}),
       "Message cannot be empty"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.stdin_data = c.stdin_data;
    world.stdout_open = c.stdout_open;
    const auto result = c.run(world);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(world.transports_made, 0) << c.name;
    EXPECT_THAT(world.requests, IsEmpty()) << c.name;
    EXPECT_EQ(world.out, "") << c.name;
    EXPECT_EQ(world.err.str(), c.err) << c.name;
  }
}

TEST(Commands, ClosedStdoutFailsLikeAWriteToIt) {
  FakeWorld world;
  world.stdout_open = false;
  const auto result = create(create_args("secret"))(world);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), with_context("Failed to write to stdout",
                                         make_error("Bad file descriptor (os error 9)")));
}

TEST(Commands, ViewToAFileNeedsNoStdoutAndLeavesNoFileWhenTheFetchFails) {
  char name[] = "/tmp/quorrel-commands-XXXXXX";
  const std::filesystem::path dir = mkdtemp(name);
  FakeWorld world;
  world.stdout_open = false;
  world.answer(404, "");
  const auto result = view({"abc#pw", std::nullopt, dir / "out.txt"})(world);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Server error (404 Not Found): Note not found");
  EXPECT_EQ(world.requests.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// While view waits on the service its temporary output file exists and is
// tracked, so a run ended then without unwinding (out of memory, a stopping
// signal) removes it; a failed answer leaves nothing either.
TEST(View, NoTemporaryOutputFileOutlivesTheWait) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool end_while_waiting;
  };
  const Case cases[] = {
      {"ended while waiting", 200, sealed_note("the text", "pw"), true},
      {"service error", 500, R"({"error":"boom","code":"INTERNAL_ERROR"})", false},
      {"answer that does not read", 200, "[1,2]", false},
      {"wrong password", 200, sealed_note("the text", "other"), false},
  };
  for (const auto& c : cases) {
    char name[] = "/tmp/quorrel-commands-XXXXXX";
    const std::filesystem::path dir = mkdtemp(name);
    const auto files_in_dir = [&] {
      return std::distance(std::filesystem::directory_iterator(dir),
                           std::filesystem::directory_iterator());
    };
    FakeWorld world;
    world.answer(c.status, c.body);
    std::ptrdiff_t seen_while_waiting = -1;
    world.while_waiting = [&] {
      seen_while_waiting = files_in_dir();
      if (c.end_while_waiting) files::remove_temporary_files();
    };
    const auto result = view({"abc#pw", std::nullopt, dir / "out.txt"})(world);
    EXPECT_EQ(seen_while_waiting, 1) << c.name;
    if (!c.end_while_waiting) {
      EXPECT_FALSE(result) << c.name;
    }
    EXPECT_EQ(files_in_dir(), 0) << c.name;
    std::filesystem::remove_all(dir);
  }
}

TEST(Commands, SendOneRequestToTheServerValue) {
  struct Case {
    const char* name;
    CommandRun run;
    std::string method, url;
  };
  const Case cases[] = {
      {"create", create(create_args("hello")), "POST", "https://notes.example/api/v1/notes"},
      {"view", view({"https://notes.example/view/n1#pw", {}, {}}), "GET",
       "https://notes.example/api/v1/notes/n1"},
      {"delete", delete_({"n1#pw||tok", {}}), "DELETE", "https://notes.example/api/v1/notes/n1"},
      {"report", report({{"n1"}, "spam", {}, {}, {}}), "POST",
       "https://notes.example/api/v1/reports"},
      {"contact", contact({"n", "e", "s", "m"}), "POST", "https://notes.example/api/v1/contact"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    const auto result = c.run(world);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "Failed to send request to server") << c.name;
    EXPECT_EQ(world.transports_made, 1) << c.name;
    ASSERT_EQ(world.requests.size(), 1u) << c.name;
    EXPECT_EQ(world.requests[0].method, c.method) << c.name;
    EXPECT_EQ(world.requests[0].url, c.url) << c.name;
    EXPECT_EQ(world.out, "") << c.name;
  }
}

TEST(Commands, ServiceTextReachesStdoutWithControlsMadeVisible) {
  struct Case {
    const char* name;
    CommandRun run;
    int status;
    std::string body, out;
  };
  const Case cases[] = {
      {"report", report({{"n1"}, "spam", {}, {}, "pw"}), 201,
       R"({"id":"r\u001b]0;owned\u0007","message":"\u202eThanks\u001b[2J"})",
       "\xE2\x9C\x93 Abuse report submitted successfully!\n  Report ID: r\\u001b]0;owned\\u0007\n"
       "  Message: \\u202eThanks\\u001b[2J\n"},
      {"contact", contact({"n", "e", "s", "m"}), 200,
       R"({"message":"ok \u009b31m caf\u00e9\tdone"})",
       "Contact message sent successfully!\nMessage: ok \\u009b31m caf\xC3\xA9\tdone\n"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.answer(c.status, c.body);
    ASSERT_TRUE(c.run(world)) << c.name;
    EXPECT_EQ(world.out, c.out) << c.name;
  }
}

TEST(Create, RefusesAnswersWhoseLinksCannotWork) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"empty ID", R"({"id":""})"},
      {"hash", R"({"id":"a#b"})"},
      {"slash", R"({"id":"a/b"})"},
      {"backslash", R"({"id":"a\\b"})"},
      {"question mark", R"({"id":"a?b"})"},
      {"space", R"({"id":"a b"})"},
      {"dot segment", R"({"id":".."})"},
      // The link carries it percent-encoded, so it does not read back the same.
      {"non-ASCII", R"({"id":"caf\u00e9"})"},
      {"escape in ID", R"({"id":"a\u001b[2J"})"},
      {"line feed in ID", R"({"id":"a\nb"})"},
      {"bidi override in ID", R"({"id":"a\u202eb"})"},
      {"escape in token", R"({"id":"abc","deletion_token":"t\u001b]0;x\u0007"})"},
      {"C1 in token", R"({"id":"abc","deletion_token":"t\u0085"})"},
      {"isolate in token", R"({"id":"abc","deletion_token":"t\u2066"})"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.answer(201, c.answer);
    const auto result = create(create_args("secret"))(world);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "Failed to parse create note response") << c.name;
    EXPECT_EQ(world.out, "") << c.name;
  }
}

TEST(Create, PrintsTheLinksOfIdsTheServiceHandsOut) {
  for (const std::string id : {"note-1", "AbC_123-xyz", "a.b~c"}) {
    FakeWorld world;
    world.answer(201, R"({"id":")" + id + R"(","deletion_token":"tok-1"})");
    auto args = create_args("secret");
    args.password = "pw";
    ASSERT_TRUE(create(args)(world)) << id;
    EXPECT_THAT(world.out, HasSubstr("Note ID: " + id + "\n")) << id;
    EXPECT_THAT(world.out, HasSubstr("\nhttps://notes.example/view/" + id + "#pw||tok-1\n")) << id;
  }
}

TEST(Create, ChecksLinksOnAServerWithABasePath) {
  FakeWorld world;
  world.answer(201, R"({"id":"n1"})");
  auto args = create_args("secret");
  args.password = "pw";
  ASSERT_TRUE(commands::create::execute(world.context(), args, "https://h.example/base/"));
  EXPECT_THAT(world.out, HasSubstr("\nhttps://h.example/base/view/n1#pw\n"));
}

TEST(View, DeleteLinkOpensTheNoteWithOneRequest) {
  struct Case {
    const char* name;
    std::string sealed_under, argument;
  };
  const Case cases[] = {
      {"delete link", "pw", "abc#pw||token"},
      {"delete link, empty token", "pw", "abc#pw||"},
      {"password holding bars", "p||w", "abc#p||w"},
      {"delete link of a password holding bars", "p||w", "abc#p||w||token"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.answer(200, sealed_note("the text", c.sealed_under));
    const auto result = view({c.argument, std::nullopt, std::nullopt})(world);
    if (std::string_view(c.name) == "delete link of a password holding bars") {
      // Only the part before the first "||" is tried: "p" does not open it.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message,
                "Failed to decrypt note. Wrong password or corrupted data.");
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(world.out, "the text") << c.name;
    }
    EXPECT_EQ(world.requests.size(), 1u) << c.name;
  }
}

TEST(View, FlagPasswordIsNeverSplit) {
  FakeWorld world;
  world.answer(200, sealed_note("the text", "pw"));
  const auto result = view({"abc", "pw||token", std::nullopt})(world);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to decrypt note. Wrong password or corrupted data.");
  EXPECT_EQ(world.out, "");
}

TEST(Commands, WarningsNeverShowTheServerPassword) {
  FakeWorld world;
  const auto result = commands::view::execute(
      world.context(), {"https://other.example/view/abc#pw", std::nullopt, std::nullopt},
      "https://ann:s3cret@notes.example");
  ASSERT_FALSE(result);
  EXPECT_EQ(world.err.str(),
            "\xE2\x9A\xA0\xEF\xB8\x8F  Warning: URL contains server 'https://other.example' but "
            "using --server value 'https://ann:***@notes.example'\n"
            "   The note will be fetched from: https://ann:***@notes.example\n\n");
  EXPECT_THAT(world.err.str(), Not(HasSubstr("s3cret")));
}

TEST(Commands, FailedStdoutWriteIsAFailure) {
  FakeWorld world;
  world.stdout_error = make_error("No space left on device (os error 28)");
  world.answer(200, R"({"message":"ok"})");
  const auto result = contact({"n", "e", "s", "m"})(world);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), with_context("Failed to write to stdout",
                                         make_error("No space left on device (os error 28)")));
}

}  // namespace
