/*
 * Checks the path from argument strings to a typed command, mostly through parse_cli(), and the
 * texts it gives on the way. run() adds the program name, and the helpers after it each unwrap one
 * expected outcome: a Cli, a given command, an error's first line or a help text. The extraction
 * test calls to_cli() directly with hand-made matches, since a real parse stops earlier with other
 * words. Nothing here calls dispatch(), so no command is run.
 */
#include "cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes the list by value to put the program name in front, where a process's argument list holds
// it.
std::variant<Cli, args::Exit> run(std::vector<std::string> args) {
  args.insert(args.begin(), "quorrel");
  return parse_cli(args);
}

Cli cli_of(const std::vector<std::string>& args) {
  auto parsed = run(args);
  // Records the failure and returns an empty Cli: ASSERT cannot be used here, as it needs a
  // function that returns void.
  if (auto* exit = std::get_if<args::Exit>(&parsed)) {
    ADD_FAILURE() << "parse stopped: " << exit->text;
    return {};
  }
  return std::get<Cli>(std::move(parsed));
}

template <class T>
T command_of(const std::vector<std::string>& args) {
  const Cli cli = cli_of(args);
  if (const T* command = std::get_if<T>(&cli.command)) return *command;
  ADD_FAILURE() << "another command was chosen";
  return {};
}

// The first line of the usage error a command line gives.
std::string error_of(const std::vector<std::string>& args) {
  auto parsed = run(args);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) {
    // Holds each expected usage error to status 2, so the tests using this helper compare text
    // alone.
    EXPECT_EQ(exit->status, 2);
    return exit->text.substr(0, exit->text.find('\n'));
  }
  ADD_FAILURE() << "parse did not stop";
  return {};
}

std::string help_of(const std::vector<std::string>& args) {
  auto parsed = run(args);
  // std::get throws if the parse gave a Cli, which fails the test at this point.
  const auto& exit = std::get<args::Exit>(parsed);
  EXPECT_EQ(exit.status, 0);
  return exit.text;
}

// A std::string, so that it can be joined with literals by +; taken from the build, so that the
// expected texts follow the configured server.
const std::string kServer = kDefaultServer;

// Compares the full text, so column widths and blank lines count. The help command and the -h and
// -V options are not in command_line(); the args code adds them.
TEST(CliHelp, TopLevel) {
  EXPECT_EQ(help_of({"--help"}),
            "CLI for Quorrel - Share encrypted notes\n"
            "\n"
            "Usage: quorrel [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  create   Create a new encrypted note\n"
            "  view     View an encrypted note\n"
            "  report   Report abuse\n"
            "  delete   Delete a note using its deletion token\n"
            "  contact  Send a contact form message\n"
            "  help     Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --server <SERVER>  Server URL [default: " +
                kServer +
                "]\n"
                "  -h, --help             Print help\n"
                "  -V, --version          Print version\n");
}

// --server is declared once for the program but is listed after the command's own options. The
// longest entry, --content-type <CONTENT_TYPE>, sets where the descriptions start, and --version
// is not offered under a subcommand.
TEST(CliHelp, Create) {
  EXPECT_EQ(help_of({"create", "-h"}),
            "Create a new encrypted note\n"
            "\n"
            "Usage: quorrel create [OPTIONS] [CONTENT]\n"
            "\n"
            "Arguments:\n"
            "  [CONTENT]  Content to encrypt (reads from stdin if not provided)\n"
            "\n"
            "Options:\n"
            "  -f, --file <FILE>                  Read content from file\n"
            "  -t, --content-type <CONTENT_TYPE>  Content type: markdown or plaintext "
            "[default: markdown]\n"
            "  -e, --expires <EXPIRES>            Expiry in days (0 for never, 1, 3, 7, 30) "
            "[default: 7]\n"
            "  -m, --max-views <MAX_VIEWS>        Max view count (0 for unlimited, 1, 3, 5) "
            "[default: 0]\n"
            "  -p, --password <PASSWORD>          Use a specific password instead of generating "
            "one\n"
            "  -o, --output <OUTPUT>              Output format: text or json [default: text]\n"
            "      --server <SERVER>              Server URL [default: " +
                kServer +
                "]\n"
                "  -h, --help                         Print help\n");
}

// Matches only selected pieces of each help text. Required options such as --reason stand in the
// usage line, a required positional is shown as <ID>, and an optional, repeatable one as
// [NOTE_IDS]..., so a wrong required or repeat flag in the table would show here.
TEST(CliHelp, UsageLinesAndExampleLinks) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"view",
       {"Usage: quorrel view [OPTIONS] <ID>\n",
        "  <ID>  Note ID or full URL (e.g., abc123 or " + kServer + "/view/abc123#password)\n",
        "  -p, --password <PASSWORD>  Password to decrypt the note (optional if provided in URL "
        "fragment)\n"}},
      {"report",
       {"Usage: quorrel report [OPTIONS] --reason <REASON> [NOTE_IDS]...\n",
        "  [NOTE_IDS]...  Note IDs or URLs to report (e.g., abc123 or " + kServer +
            "/view/abc123#password)\n",
        "Password to decrypt the note (highly recommended for verification)\n"}},
      {"delete",
       {"Usage: quorrel delete [OPTIONS] <ID>\n",
        "  <ID>  Note ID or full URL (e.g., abc123 or " + kServer +
            "/view/abc123#password||token)\n",
        "  -t, --token <TOKEN>    Deletion token (obtained when the note was created)\n"}},
      {"contact",
       {"Send a contact form message\n\nUsage: quorrel contact [OPTIONS] --name <NAME> --email "
        "<EMAIL> --subject <SUBJECT> --message <MESSAGE>\n\nOptions:\n",
        "  -m, --message <MESSAGE>  Message\n"}},
  };
  for (const auto& [command, pieces] : cases) {
    const std::string help = help_of({"help", command});
    for (const auto& piece : pieces) EXPECT_THAT(help, HasSubstr(piece)) << command;
  }
}

// Defaults come from the table as text and arrive typed: "7" becomes 7u and "0" becomes 0. Options
// without a default stay nullopt, which tells a password that was not given from one that was.
TEST(CliParse, CreateWithoutArgumentsTakesTheDefaults) {
  const Cli cli = cli_of({"create"});
  EXPECT_EQ(cli.server, kServer);
  const auto& create = std::get<CliCommand::Create>(cli.command);
  EXPECT_EQ(create.content, std::nullopt);
  EXPECT_EQ(create.file, std::nullopt);
  EXPECT_EQ(create.content_type, "markdown");
  EXPECT_EQ(create.expires, 7u);
  EXPECT_EQ(create.max_views, 0);
  EXPECT_EQ(create.password, std::nullopt);
  EXPECT_EQ(create.output, "text");
}

TEST(CliParse, CreateTakesEveryOption) {
  // `-m=-1` attaches a negative number to a short flag, and `--` ends the options so that `-body`
  // is read as content.
  const auto create =
      command_of<CliCommand::Create>({"create", "-f", "in.md", "-t", "plaintext", "-e", "30",
                                      "-m=-1", "-p", "pw", "-o", "json", "--", "-body"});
  EXPECT_EQ(create.content, "-body");
  EXPECT_EQ(create.file, "in.md");
  EXPECT_EQ(create.content_type, "plaintext");
  EXPECT_EQ(create.expires, 30u);
  EXPECT_EQ(create.max_views, -1);
  EXPECT_EQ(create.password, "pw");
  EXPECT_EQ(create.output, "json");
}

// 4294967295 is the largest 32-bit unsigned value and passes; 4294967296 is one more and fails.
// 2147483648 is one past the largest 32-bit signed value, so --max-views refuses it.
TEST(CliParse, CreateIntegerRanges) {
  EXPECT_EQ(command_of<CliCommand::Create>({"create", "--expires", "4294967295"}).expires,
            4294967295u);
  EXPECT_EQ(command_of<CliCommand::Create>({"create", "--max-views=-1"}).max_views, -1);
  // After a space `-1` looks like an option, so --expires is left without a value; joined by `=`
  // it is taken as the value and fails as an unsigned number.
  EXPECT_EQ(error_of({"create", "--expires", "-1"}),
            "error: a value is required for '--expires <EXPIRES>' but none was supplied");
  EXPECT_THAT(error_of({"create", "--expires=-1"}),
              StartsWith("error: invalid value '-1' for '--expires <EXPIRES>': "));
  EXPECT_THAT(error_of({"create", "--expires", "4294967296"}),
              StartsWith("error: invalid value '4294967296' for '--expires <EXPIRES>': "));
  EXPECT_THAT(error_of({"create", "--max-views", "2147483648"}),
              StartsWith("error: invalid value '2147483648' for '--max-views <MAX_VIEWS>': "));
}

TEST(CliParse, ViewDeleteAndContact) {
  const auto view = command_of<CliCommand::View>({"view", "abc", "-p", "pw", "-o", "out.txt"});
  EXPECT_EQ(view.id, "abc");
  EXPECT_EQ(view.password, "pw");
  EXPECT_EQ(view.output, "out.txt");
  EXPECT_EQ(command_of<CliCommand::View>({"view", "--password", "pw", "abc"}).password, "pw");
  EXPECT_EQ(command_of<CliCommand::View>({"view", "abc"}).password, std::nullopt);

  const auto del = command_of<CliCommand::Delete>({"delete", "abc", "-t", "tok"});
  EXPECT_EQ(del.id, "abc");
  EXPECT_EQ(del.token, "tok");

  // `--message=` gives an empty value, which counts as given: the required check passes and the
  // field is empty rather than missing.
  const auto contact = command_of<CliCommand::Contact>(
      {"contact", "-n", "Ann", "-e", "a@b.c", "-s", "Hi", "--message="});
  EXPECT_EQ(contact.name, "Ann");
  EXPECT_EQ(contact.email, "a@b.c");
  EXPECT_EQ(contact.subject, "Hi");
  EXPECT_EQ(contact.message, "");
}

TEST(CliParse, ReportNoteIds) {
  const auto report = command_of<CliCommand::Report>(
      {"report", "--reason", "spam", "a", "b", "c", "-d", "why", "-e", "me@x.y", "-p", "pw"});
  EXPECT_EQ(report.note_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(report.reason, "spam");
  EXPECT_EQ(report.description, "why");
  EXPECT_EQ(report.email, "me@x.y");
  EXPECT_EQ(report.password, "pw");
  // No ids at all still parses, as the table does not mark note_ids as required.
  EXPECT_TRUE(command_of<CliCommand::Report>({"report", "-r", "spam"}).note_ids.empty());
}

TEST(CliParse, ServerBeforeOrAfterTheSubcommand) {
  // The value is kept as typed: neither the trailing slash here nor the blanks around ` b ` below
  // are touched.
  EXPECT_EQ(cli_of({"--server", "http://a/", "view", "x"}).server, "http://a/");
  EXPECT_EQ(cli_of({"view", "x", "-p", "pw", "--server", " b "}).server, " b ");
  // Given at both levels, the later --server wins, unlike a repeated --password within one
  // command, which is an error.
  EXPECT_EQ(cli_of({"--server=a", "delete", "x", "--server=b"}).server, "b");
  // Here `x` is the server's value, so no subcommand is left. The wording is the parser's and
  // differs from the guard in to_cli().
  EXPECT_EQ(error_of({"--server", "x"}),
            "error: 'quorrel' requires a subcommand but one was not provided");
}

// Three letters stand for different options by subcommand: -e for expiry or email, -t for content
// type or token, -m for view limit or message.
TEST(CliParse, ShortLettersMeanWhatTheirCommandSays) {
  EXPECT_EQ(command_of<CliCommand::Create>({"create", "-e", "1", "-t", "x", "-m", "3"}).expires,
            1u);
  EXPECT_EQ(command_of<CliCommand::Report>({"report", "-r", "x", "-e", "me"}).email, "me");
  EXPECT_EQ(command_of<CliCommand::Delete>({"delete", "x", "-t", "tok"}).token, "tok");
  EXPECT_EQ(command_of<CliCommand::Contact>({"contact", "-n", "a", "-e", "b", "-s", "c", "-m", "d"})
                .message,
            "d");
}

// Missing arguments are listed below the first line, so those rows show only the shared heading.
// `--version` belongs to the program alone and `-t` to other commands, so both are unexpected
// where they are used here.
TEST(CliParse, UsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"view"}, "error: the following required arguments were not provided:"},
      {{"view", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"delete"}, "error: the following required arguments were not provided:"},
      {{"report", "a"}, "error: the following required arguments were not provided:"},
      {{"contact", "-n", "a", "-e", "b", "-s", "c"},
       "error: the following required arguments were not provided:"},
      {{"create", "-p", "a", "--password", "b"},
       "error: the argument '--password <PASSWORD>' cannot be used multiple times"},
      {{"create", "x", "--version"}, "error: unexpected argument '--version' found"},
      {{"share"}, "error: unrecognized subcommand 'share'"},
      {{"view", "-t", "x"}, "error: unexpected argument '-t' found"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(error_of(args), error) << ::testing::PrintToString(args);
  }
  // Looks past the first line: only the option that was left out is listed, directly before the
  // usage line.
  EXPECT_THAT(std::get<args::Exit>(run({"contact", "-n", "a", "-e", "b", "-s", "c"})).text,
              HasSubstr("were not provided:\n  --message <MESSAGE>\n\nUsage: quorrel contact "));
}

// Matches a broken parser could hand over, and what the extraction says about them.
TEST(CliExtraction, GuardsNameWhatIsMissing) {
  const args::Program program = command_line();
  // Builds matches without the defaults a parse fills in, which is what lets `content_type` or
  // `server` be missing. `values` is the lambda's own copy, so its strings can be moved out.
  auto with = [](std::optional<std::string> command,
                 std::vector<std::pair<std::string, std::string>> values) {
    args::Matches matches;
    matches.program_name = "quorrel";
    matches.command = std::move(command);
    for (auto& [id, value] : values) matches.values.emplace(id, std::move(value));
    return matches;
  };
  // Rows with more than one gap pin the order: create with only a server names content_type and
  // not output; create with only content_type names output and not the server; contact with name
  // and message names email and not subject. A changed field order in to_cli() would show here.
  const std::vector<std::pair<args::Matches, std::string>> cases = {
      {with(std::nullopt, {{"server", "s"}}),
       "error: a subcommand is required but one was not provided\n\n"
       "Usage: quorrel [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {with("share", {{"server", "s"}}),
       "error: the subcommand 'share' wasn't recognized\n\n"
       "Usage: quorrel [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {with("create", {{"output", "text"}, {"server", "s"}}),
       "error: the following required argument was not provided: content_type\n\n"
       "Usage: quorrel create [OPTIONS] [CONTENT]\n\nFor more information, try '--help'.\n"},
      {with("create", {{"server", "s"}}),
       "error: the following required argument was not provided: content_type\n\n"
       "Usage: quorrel create [OPTIONS] [CONTENT]\n\nFor more information, try '--help'.\n"},
      {with("create", {{"content_type", "markdown"}}),
       "error: the following required argument was not provided: output\n\n"
       "Usage: quorrel create [OPTIONS] [CONTENT]\n\nFor more information, try '--help'.\n"},
      {with("view", {{"server", "s"}}),
       "error: the following required argument was not provided: id\n\n"
       "Usage: quorrel view [OPTIONS] <ID>\n\nFor more information, try '--help'.\n"},
      {with("report", {}),
       "error: the following required argument was not provided: reason\n\n"
       "Usage: quorrel report [OPTIONS] --reason <REASON> [NOTE_IDS]...\n\n"
       "For more information, try '--help'.\n"},
      {with("delete", {{"token", "t"}}),
       "error: the following required argument was not provided: id\n\n"
       "Usage: quorrel delete [OPTIONS] <ID>\n\nFor more information, try '--help'.\n"},
      {with("contact", {{"name", "n"}, {"message", "m"}}),
       "error: the following required argument was not provided: email\n\n"
       "Usage: quorrel contact [OPTIONS] --name <NAME> --email <EMAIL> --subject <SUBJECT> "
       "--message <MESSAGE>\n\nFor more information, try '--help'.\n"},
      {with("delete", {{"id", "x"}}),
       "error: the following required argument was not provided: server\n\n"
       "Usage: quorrel delete [OPTIONS] <ID>\n\nFor more information, try '--help'.\n"},
  };
  for (const auto& [matches, text] : cases) {
    auto result = to_cli(program, matches);
    // ASSERT ends the test before std::get could throw on a Cli.
    ASSERT_TRUE(std::holds_alternative<args::Exit>(result)) << text;
    EXPECT_EQ(std::get<args::Exit>(result), (args::Exit{args::Stream::kErr, 2, text}));
  }
}

TEST(CliReport, ServiceTextCannotSteerTheTerminal) {
  // A failure answer's message reaches the report inside the client's own words.
  const Error error = with_context(
      "Server error (500 Internal Server Error): \x1b]0;pwned\x07\x1b[2J\xE2\x80\xAEgone",
      make_error("caf\xC3\xA9\tline one\nline two\r"));
  EXPECT_EQ(report_text(error),
            "Error: Server error (500 Internal Server Error): \\u001b]0;pwned\\u0007\\u001b[2J"
            "\\u202egone\n\nCaused by:\n    caf\xC3\xA9\tline one\n    line two\\u000d\n");
  EXPECT_EQ(report_text(make_error("Name cannot be empty")), "Error: Name cannot be empty\n");
}

}  // namespace
