/*
 * Checks the help, usage and error text by comparing whole strings, so a change in spacing, row
 * order or wording fails a test. The cases share one fixture program with two commands: one with
 * options and a positional, the other with neither. They pass a command of that program, or null
 * for the top level, and error cases select it by name through a Matches value.
 */
#include "args/args_text.h"

#include <gtest/gtest.h>

namespace args {
namespace {

// One static object serves all calls, so a pointer such as &tool().commands[0] stays valid after
// the call that produced it.
const Program& tool() {
  static const Program program{
      "tool",
      "1.2.3",
      "A test tool",
      {{"server", '\0', "server", "SERVER", "Server URL", "https://default.test"}},
      {
          {"make",
           "Make a thing",
           {
               {"file", 'f', "file", "FILE", "Read from file"},
               {"content_type", 't', "content-type", "CONTENT_TYPE", "Kind", "plain"},
               {"reason", 'r', "reason", "REASON", "Why", std::nullopt, true},
           },
           Positional{"content", "CONTENT", "What to make"}},
          {"go", "Go", {}, std::nullopt},
      }};
  return program;
}

TEST(ArgsHelp, TopLevelListsCommandsAndVersion) {
  // The longest name, the server row, takes 21 columns with its four leading blanks, so
  // descriptions start after 2 + 21 + 2 = 25 columns.
  EXPECT_EQ(help_text(tool(), "tool", nullptr),
            "A test tool\n"
            "\n"
            "Usage: tool [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  make  Make a thing\n"
            "  go    Go\n"
            "  help  Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --server <SERVER>  Server URL [default: https://default.test]\n"
            "  -h, --help             Print help\n"
            "  -V, --version          Print version\n");
}

TEST(ArgsHelp, SubcommandShowsArgumentsThenItsOwnAndGlobalOptions) {
  // The --content-type name is 33 columns wide, past the 24-column limit for wrapped help, yet
  // shares a line with its description: this is the unwrapped layout. Passing "other" shows that
  // the usage line takes the caller's program name, not the fixture's.
  EXPECT_EQ(help_text(tool(), "other", &tool().commands[0]),
            "Make a thing\n"
            "\n"
            "Usage: other make [OPTIONS] --reason <REASON> [CONTENT]\n"
            "\n"
            "Arguments:\n"
            "  [CONTENT]  What to make\n"
            "\n"
            "Options:\n"
            "  -f, --file <FILE>                  Read from file\n"
            "  -t, --content-type <CONTENT_TYPE>  Kind [default: plain]\n"
            "  -r, --reason <REASON>              Why\n"
            "      --server <SERVER>              Server URL [default: https://default.test]\n"
            "  -h, --help                         Print help\n");
}

TEST(ArgsHelp, CommandWithoutPositionalHasNoArgumentsSection) {
  EXPECT_EQ(help_text(tool(), "tool", &tool().commands[1]),
            "Go\n\nUsage: tool go [OPTIONS]\n\nOptions:\n"
            "      --server <SERVER>  Server URL [default: https://default.test]\n"
            "  -h, --help             Print help\n");
}

TEST(ArgsHelp, PositionalForms) {
  // The last two fields are required and multiple. All four combinations appear, since brackets
  // and dots are chosen independently.
  EXPECT_EQ(positional_display({"id", "ID", "", true, false}), "<ID>");
  EXPECT_EQ(positional_display({"c", "CONTENT", "", false, false}), "[CONTENT]");
  EXPECT_EQ(positional_display({"n", "NOTE_IDS", "", false, true}), "[NOTE_IDS]...");
  EXPECT_EQ(positional_display({"n", "NOTE_IDS", "", true, true}), "<NOTE_IDS>...");
}

TEST(ArgsUsageError, NamesTheCommandTheMatchesChose) {
  Matches matches;
  matches.program_name = "q";
  matches.command = "go";
  EXPECT_EQ(
      usage_error(tool(), matches, "broken"),
      (Exit{Stream::kErr, 2,
            "error: broken\n\nUsage: q go [OPTIONS]\n\nFor more information, try '--help'.\n"}));
  // No command, or one the program does not define: the top level's usage.
  const std::string top =
      "error: x\n\nUsage: q [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n";
  matches.command = "unknown";
  EXPECT_EQ(usage_error(tool(), matches, "x").text, top);
  matches.command.reset();
  EXPECT_EQ(usage_error(tool(), matches, "x").text, top);
}

}  // namespace
}  // namespace args
