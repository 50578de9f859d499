#include "server_man.h"

#include <gtest/gtest.h>

namespace gen {
namespace {

// The shape `quorrel-server --help` has, with a second usage form and a
// command list such as later versions may add.
constexpr const char* kHelp = R"(Usage: quorrel-server [OPTIONS]
       quorrel-server admin <COMMAND>

The reference note service: keeps sealed notes.
Second line of prose: not an option.

Options:
  --listen HOST:PORT     address to listen on [default: 127.0.0.1:8080];
                         port 0 picks a free port
  --db PATH              database file
  --request-timeout SECS headers must arrive
                         within this [default: 10]
  --max-connections-per-ip N
                         connections one address may hold
  -h, --help             print this help

Commands:
  admin  maintenance of the database

Moderation (same --db forms; text is shown
escaped):
  admin reports         open abuse reports
  admin takedown --reason TEXT ID...
                        erase these notes
The first line on standard output is the base URL.
)";

TEST(ParseHelp, ReadsUsageFormsAndEveryListWithContinuations) {
  const auto help = parse_help(kHelp);
  ASSERT_TRUE(help) << help.error().message;
  EXPECT_EQ(help->usage, (std::vector<std::string>{"quorrel-server [OPTIONS]",
                                                   "quorrel-server admin <COMMAND>"}));
  ASSERT_EQ(help->sections.size(), 3u);
  EXPECT_EQ(help->sections[0].heading, "Options");
  const std::vector<HelpEntry> expected = {
      {"--listen HOST:PORT",
       "address to listen on [default: 127.0.0.1:8080]; port 0 picks a free port"},
      {"--db PATH", "database file"},
      // A term that reaches the description column, then one that runs past it.
      {"--request-timeout SECS", "headers must arrive within this [default: 10]"},
      {"--max-connections-per-ip N", "connections one address may hold"},
      {"-h, --help", "print this help"},
  };
  ASSERT_EQ(help->sections[0].entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(help->sections[0].entries[i].term, expected[i].term);
    EXPECT_EQ(help->sections[0].entries[i].text, expected[i].text);
  }
  EXPECT_EQ(help->sections[1].heading, "Commands");
  ASSERT_EQ(help->sections[1].entries.size(), 1u);
  EXPECT_EQ(help->sections[1].entries[0].term, "admin");
  EXPECT_EQ(help->sections[1].entries[0].text, "maintenance of the database");
  // A heading over two lines, with a note in parentheses.
  EXPECT_EQ(help->sections[2].heading, "Moderation");
  EXPECT_EQ(help->sections[2].note, "same --db forms; text is shown escaped");
  ASSERT_EQ(help->sections[2].entries.size(), 2u);
  EXPECT_EQ(help->sections[2].entries[1].term, "admin takedown --reason TEXT ID...");
  EXPECT_EQ(help->sections[2].entries[1].text, "erase these notes");
}

TEST(ParseHelp, RefusesATextItCannotRead) {
  const struct {
    const char* help;
    const char* error;
  } cases[] = {
      {"Options:\n  --db PATH  file\n", "the help text has no \"Usage: \" line"},
      {"Usage: x [OPTIONS]\n\nJust prose.\n", "the help text has no \"Options:\" list"},
      {"Usage: x\nCommands:\n  admin  maintenance\n", "the help text has no \"Options:\" list"},
  };
  for (const auto& c : cases) {
    const auto help = parse_help(c.help);
    ASSERT_FALSE(help) << c.help;
    EXPECT_EQ(help.error().message, c.error);
  }
}

TEST(ServerManPage, ListsOptionsFirstThenOtherListsUnderTheirHeadings) {
  const auto help = parse_help(kHelp);
  ASSERT_TRUE(help);
  const auto page = server_man_page(
      *help, ".TH Q 8 \"@DATE@\" \"q @VERSION@\"\n@SYNOPSIS@\n@OPTIONS@\n", "0.1.0", "2026-12-17");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(*page,
            ".TH Q 8 \"2026-12-17\" \"q 0.1.0\"\n"
            "\\fBquorrel-server\\fR [OPTIONS]\n"
            ".br\n"
            "\\fBquorrel-server\\fR admin <COMMAND>\n"
            ".TP\n\\fB\\-\\-listen\\fR \\fIHOST:PORT\\fR\n"
            "address to listen on [default: 127.0.0.1:8080]; port 0 picks a free port\n"
            ".TP\n\\fB\\-\\-db\\fR \\fIPATH\\fR\ndatabase file\n"
            ".TP\n\\fB\\-\\-request\\-timeout\\fR \\fISECS\\fR\n"
            "headers must arrive within this [default: 10]\n"
            ".TP\n\\fB\\-\\-max\\-connections\\-per\\-ip\\fR \\fIN\\fR\n"
            "connections one address may hold\n"
            ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nprint this help\n"
            ".SS Commands\n"
            ".TP\n\\fBadmin\\fR\nmaintenance of the database\n"
            ".SS Moderation\n"
            "Same \\-\\-db forms; text is shown escaped.\n"
            ".TP\n\\fBadmin\\fR \\fBreports\\fR\nopen abuse reports\n"
            ".TP\n\\fBadmin\\fR \\fBtakedown\\fR \\fB\\-\\-reason\\fR \\fITEXT\\fR "
            "\\fIID...\\fR\nerase these notes\n");
}

}  // namespace
}  // namespace gen
