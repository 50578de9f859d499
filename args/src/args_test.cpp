/*
 * Runs the parser as a whole against one fixed program, largely through tables of command lines
 * and the outcome each must give. run() puts an argv[0] in front and calls parse(); matches_of()
 * and exit_of() then unwrap the outcome a test expects and record a failure if it is the other
 * kind. error_of() narrows an exit down to its error text. Many messages are compared word for
 * word, so changing the parser's wording means changing the tables too.
 */
#include "args/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace args {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small program with every kind of argument the parser knows.
const Program& tool() {
  // The braces fill Option in field order: id, short letter, long name, value name, help, default,
  // required, type. The tests lean on these details: "file" has no default, "count" and "delta"
  // are integers, "tag" has a required option and a repeatable positional, and "show" has a
  // required positional.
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
               {"kind", 'k', "kind", "KIND", "Kind of thing", "plain"},
               {"count", 'c', "count", "COUNT", "How many", "7", false, ValueType::kU32},
               {"delta", 'd', "delta", "DELTA", "Change", "0", false, ValueType::kI32},
           },
           Positional{"content", "CONTENT", "What to make"}},
          {"tag",
           "Tag things",
           {{"reason", 'r', "reason", "REASON", "Why", std::nullopt, true}},
           Positional{"ids", "IDS", "What to tag", false, true}},
          {"show", "Show a thing", {}, Positional{"id", "ID", "What to show", true}},
      }};
  return program;
}

Outcome run(std::vector<std::string> args, std::string argv0 = "tool") {
  // parse() expects argv[0], so the name goes in front and the cases can list only what a user
  // types after it.
  args.insert(args.begin(), std::move(argv0));
  return parse(tool(), args);
}

// For command lines that must parse. Otherwise it records a failure with the exit's text and
// returns empty matches, so the calling test carries on and its own checks may fail as well.
Matches matches_of(const std::vector<std::string>& args) {
  Outcome outcome = run(args);
  if (auto* exit = std::get_if<Exit>(&outcome)) {
    ADD_FAILURE() << "parse stopped: " << exit->text;
    return {};
  }
  return std::get<Matches>(std::move(outcome));
}

// The counterpart for command lines that must stop. The empty Exit returned after a failure has
// status 2 and standard error by default, so it is the recorded failure, not those fields, that
// reveals the mistake.
Exit exit_of(const std::vector<std::string>& args, std::string argv0 = "tool") {
  Outcome outcome = run(args, std::move(argv0));
  if (auto* exit = std::get_if<Exit>(&outcome)) return *exit;
  ADD_FAILURE() << "parse did not stop";
  return {};
}

// The "error: ..." text of a usage error, without the usage line and hint.
std::string error_of(const std::vector<std::string>& args) {
  const Exit exit = exit_of(args);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.stream, Stream::kErr);
  // Relies on the layout of a usage error: the message, a blank line, then the usage line. A
  // message may itself span several lines, so the search is for the blank line together with the
  // heading.
  const auto end = exit.text.find("\n\nUsage: ");
  EXPECT_NE(end, std::string::npos) << exit.text;
  return exit.text.substr(0, end);
}

TEST(ArgsParse, DefaultsFillOptionsNotGiven) {
  const Matches m = matches_of({"make"});
  EXPECT_EQ(m.program_name, "tool");
  EXPECT_EQ(m.command, "make");
  EXPECT_EQ(m.text("kind"), "plain");
  EXPECT_EQ(m.u32("count"), 7u);
  EXPECT_EQ(m.i32("delta"), 0);
  EXPECT_EQ(m.text("server"), "https://default.test");
  // An argument with neither a value nor a default is absent, which differs from being given as an
  // empty text.
  EXPECT_EQ(m.text("content"), std::nullopt);
  EXPECT_EQ(m.text("file"), std::nullopt);
}

// Each way of giving a value, and which argument ends up holding what.
struct ValueCase {
  std::vector<std::string> args;
  std::string id;
  // Compared with Matches::text(), so an empty optional here would stand for an absent value or
  // one that is not text.
  std::optional<std::string> expected;
};

TEST(ArgsParse, ValueForms) {
  // The rows with several "=" show that only the first one separates: "--file=a=b" holds "a=b" and
  // "-f==" holds "=". After "--" everything is positional, so "--server=x" becomes the content and
  // the server keeps its default. Giving the server once on each side of "make" is allowed, and
  // the later value wins.
  const std::vector<ValueCase> cases = {
      {{"make", "--file", "a.txt"}, "file", "a.txt"},
      {{"make", "--file=a=b"}, "file", "a=b"},
      {{"make", "--file="}, "file", ""},
      {{"make", "-f", "a.txt"}, "file", "a.txt"},
      {{"make", "-fa.txt"}, "file", "a.txt"},
      {{"make", "-f=foo"}, "file", "foo"},
      {{"make", "-f=="}, "file", "="},
      {{"make", "-f="}, "file", ""},
      {{"make", "-f", "-"}, "file", "-"},
      {{"make", "--file", ""}, "file", ""},
      {{"make", "-f", "x", "body"}, "content", "body"},
      {{"make", "--", "-f"}, "content", "-f"},
      {{"make", "--", "--"}, "content", "--"},
      {{"make", "-"}, "content", "-"},
      {{"make", "", "--kind", "k"}, "content", ""},
      {{"make", "body", "--kind", "k"}, "kind", "k"},
      {{"--server", "a", "make"}, "server", "a"},
      {{"make", "--server", "b"}, "server", "b"},
      {{"--server=a", "make", "x", "--server=b"}, "server", "b"},
      {{"make", "--", "--server=x"}, "server", "https://default.test"},
      {{"show", "héllo"}, "id", "héllo"},
  };
  for (const auto& c : cases) {
    // Adds the row's arguments to any failure message, since all rows fail on the same source
    // line.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(matches_of(c.args).text(c.id), c.expected);
  }
}

TEST(ArgsParse, IntegerValuesAtTheirBounds) {
  // 4294967295 is the largest unsigned 32-bit value; one more is among the errors below.
  EXPECT_EQ(matches_of({"make", "--count", "4294967295"}).u32("count"), 4294967295u);
  EXPECT_EQ(matches_of({"make", "-c0"}).u32("count"), 0u);
  EXPECT_EQ(matches_of({"make", "--count=+5"}).u32("count"), 5u);
  // Leading zeros do not switch to octal.
  EXPECT_EQ(matches_of({"make", "--count", "007"}).u32("count"), 7u);
  // The "=" is needed: "delta" does not set negative_values, so a separate "-1" would be taken for
  // an option.
  EXPECT_EQ(matches_of({"make", "--delta=-1"}).i32("delta"), -1);
  // 2147483648 does not fit a 32-bit int, so this literal has a wider type; the comparison is
  // still by value.
  EXPECT_EQ(matches_of({"make", "-d-2147483648"}).i32("delta"), -2147483648);
  EXPECT_EQ(matches_of({"make", "--delta", "2147483647"}).i32("delta"), 2147483647);
}

TEST(ArgsParse, MultiplePositionalCollectsInOrder) {
  // "x" is used up by "-r" and "--" itself is dropped, so neither appears in the list. After the
  // "--", "-c" is plain text.
  EXPECT_EQ(matches_of({"tag", "-r", "x", "a", "b", "--", "-c"}).list("ids"),
            (std::vector<std::string>{"a", "b", "-c"}));
  // Options may stand between the positionals without disturbing their order.
  EXPECT_EQ(matches_of({"tag", "c", "--reason", "x", "a"}).list("ids"),
            (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(matches_of({"tag", "-r", "x"}).list("ids").empty());
}

TEST(ArgsParse, TypedAccessorsAnswerOnlyForTheirType) {
  // Defaults are converted to the option's type: "count" is stored as an unsigned 7, not as the
  // text "7", so text() and i32() find nothing.
  const Matches m = matches_of({"make"});
  EXPECT_EQ(m.text("count"), std::nullopt);
  EXPECT_EQ(m.i32("count"), std::nullopt);
  EXPECT_EQ(m.u32("kind"), std::nullopt);
  EXPECT_TRUE(m.list("kind").empty());
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string error;
};

// Each row must stop at the first problem met from left to right, and missing required arguments
// come up only once everything has been read.
TEST(ArgsParse, UsageErrors) {
  // Options are looked up per level, so "-r", which belongs to "tag", is unknown to "make", and
  // "--file" is unknown before the subcommand. "--count -1" lacks a value because "-1" looks like
  // an option, while "--count=-1" reaches the range check. In "-f -- x" the "--" is likewise not
  // taken as the value. The twenty nines exceed 64 bits, yet the message repeats them in full
  // because it quotes the text.
  const std::vector<ErrorCase> cases = {
      {{"make", "--nope"}, "error: unexpected argument '--nope' found"},
      {{"make", "--nope=secret"}, "error: unexpected argument '--nope' found"},
      {{"make", "-x"}, "error: unexpected argument '-x' found"},
      {{"make", "-é"}, "error: unexpected argument '-é' found"},
      {{"make", "-5"}, "error: unexpected argument '-5' found"},
      {{"make", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"make", "--", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"make", "-r", "x"}, "error: unexpected argument '-r' found"},
      {{"--file", "x", "make"}, "error: unexpected argument '--file' found"},
      {{"nope"}, "error: unrecognized subcommand 'nope'"},
      {{"--", "make"}, "error: unexpected argument 'make' found"},
      {{"--server", "x"},
       "error: 'tool' requires a subcommand but one was not provided\n"
       "  [subcommands: make, tag, show, help]"},
      {{"show"}, "error: the following required arguments were not provided:\n  <ID>"},
      {{"tag", "a"},
       "error: the following required arguments were not provided:\n  --reason <REASON>"},
      {{"make", "-f", "a", "--file", "b"},
       "error: the argument '--file <FILE>' cannot be used multiple times"},
      {{"--server", "a", "--server=b", "make"},
       "error: the argument '--server <SERVER>' cannot be used multiple times"},
      {{"make", "--server", "a", "--server", "b"},
       "error: the argument '--server <SERVER>' cannot be used multiple times"},
      {{"make", "--file"}, "error: a value is required for '--file <FILE>' but none was supplied"},
      {{"make", "-f", "--", "x"},
       "error: a value is required for '--file <FILE>' but none was supplied"},
      {{"make", "--count", "-1"},
       "error: a value is required for '--count <COUNT>' but none was supplied"},
      {{"make", "--count=-1"},
       "error: invalid value '-1' for '--count <COUNT>': -1 is not in 0..=4294967295"},
      {{"make", "-c", "4294967296"},
       "error: invalid value '4294967296' for '--count <COUNT>': 4294967296 is not in "
       "0..=4294967295"},
      {{"make", "-c", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--count <COUNT>': "
       "99999999999999999999 is not in 0..=4294967295"},
      {{"make", "--delta", "2147483648"},
       "error: invalid value '2147483648' for '--delta <DELTA>': 2147483648 is not in "
       "-2147483648..=2147483647"},
      {{"make", "--delta=-2147483649"},
       "error: invalid value '-2147483649' for '--delta <DELTA>': -2147483649 is not in "
       "-2147483648..=2147483647"},
      {{"make", "-c", "1.5"},
       "error: invalid value '1.5' for '--count <COUNT>': invalid digit found in string"},
      {{"make", "-c", " 1"},
       "error: invalid value ' 1' for '--count <COUNT>': invalid digit found in string"},
      {{"make", "-c+"},
       "error: invalid value '+' for '--count <COUNT>': invalid digit found in string"},
      {{"make", "--count="},
       "error: invalid value '' for '--count <COUNT>': cannot parse integer from empty string"},
      {{"make", "--version"}, "error: unexpected argument '--version' found"},
      {{"make", "-V"}, "error: unexpected argument '-V' found"},
      {{"--help=x"}, "error: unexpected value 'x' for '--help' found; no more were expected"},
      {{"make", "\xff"}, "error: invalid UTF-8 was detected"},
      {{"make", "--file", "a\xc3"}, "error: invalid UTF-8 was detected"},
      {{"make", "--file=a\xc3"}, "error: invalid UTF-8 was detected"},
      {{"\xff"}, "error: invalid UTF-8 was detected"},
      {{"help", "nope"}, "error: unrecognized subcommand 'nope'"},
      {{"help", "make", "show"}, "error: unexpected argument 'show' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(error_of(c.args), c.error);
  }
}

// A program that turns last_value_wins on, as a service whose manager
// appends the administrator's options after its own does.
TEST(ArgsParse, LastValueWinsWhenTheProgramSaysSo) {
  // Works on a copy, so the shared program keeps refusing repeated options for the other tests.
  Program program = tool();
  program.last_value_wins = true;
  Option proxy{"proxy", '\0', "proxy", "CIDR", "Trusted proxy"};
  proxy.multiple = true;
  // The first command is "make", the one used in the command lines below.
  program.commands[0].options.push_back(proxy);
  const auto parsed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    Outcome outcome = parse(program, args);
    // The streamed std::get runs only when the check fails, which is when the outcome does hold an
    // Exit; otherwise it would throw.
    EXPECT_TRUE(std::holds_alternative<Matches>(outcome)) << std::get<Exit>(outcome).text;
    return std::holds_alternative<Matches>(outcome) ? std::get<Matches>(outcome) : Matches{};
  };
  // "-f" and "--file" count as the same option because repeats are tracked by id. The server is
  // repeated within the top level, which would be an error without the setting.
  const Matches m = parsed({"--server", "a", "--server=b", "make", "-f", "x", "--file", "y", "-c",
                            "1", "--count", "2", "--proxy", "p", "--proxy", "q"});
  EXPECT_EQ(m.text("server"), "b");
  EXPECT_EQ(m.text("file"), "y");
  EXPECT_EQ(m.u32("count"), 2u);
  // Repeatable options still collect every value.
  EXPECT_EQ(m.list("proxy"), (std::vector<std::string>{"p", "q"}));
  // An earlier value is still checked, even though a later one replaces it.
  args::Outcome bad =
      parse(program, std::vector<std::string>{"tool", "make", "-c", "x", "-c", "2"});
  // Stops the test here if parsing succeeded, since the std::get below would then throw.
  ASSERT_TRUE(std::holds_alternative<Exit>(bad));
  EXPECT_THAT(std::get<Exit>(bad).text, StartsWith("error: invalid value 'x'"));
}

TEST(ArgsParse, UsageErrorShowsUsageOfTheCommandBeingParsed) {
  // Compares the entire text, including the hint and the final line feed. "-x" is reported
  // although the required "--reason" is missing too, because the unknown option is met first.
  EXPECT_EQ(exit_of({"tag", "a", "-x"}).text,
            "error: unexpected argument '-x' found\n\n"
            "Usage: tool tag [OPTIONS] --reason <REASON> [IDS]...\n\n"
            "For more information, try '--help'.\n");
  EXPECT_THAT(exit_of({"-x"}).text, HasSubstr("\n\nUsage: tool [OPTIONS] <COMMAND>\n\n"));
  // The error is found while reading the arguments of "help", so its usage line is the one shown,
  // not the top level's.
  EXPECT_THAT(exit_of({"help", "nope"}).text,
              HasSubstr("\n\nUsage: tool help [OPTIONS] [COMMAND]\n\n"));
}

TEST(ArgsParse, NoArgumentsShowsTopLevelHelpAsAnError) {
  // The text is the ordinary help; only the status and the stream mark it as an error.
  const Exit exit = exit_of({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.stream, Stream::kErr);
  EXPECT_THAT(exit.text, StartsWith("A test tool\n\nUsage: tool [OPTIONS] <COMMAND>\n"));
  // An empty argv behaves the same, under the program's own name.
  EXPECT_EQ(std::get<Exit>(parse(tool(), std::vector<std::string>{})), exit);
}

// Which command's help each request prints, on standard output with status 0.
TEST(ArgsParse, HelpRequests) {
  const std::string top = "A test tool\n";
  const std::string make = "Make a thing\n";
  const std::string help = "Print this message or the help of the given subcommand(s)\n";
  // Help ends the run where it is met, so the "nope" and "--nope" after it are never reported, and
  // "show --help" works without its <ID>. "-hx" counts as "-h". "help" alone prints the top-level
  // help, while "help -h" and "help help" describe the help command itself.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-h"}, top},
      {{"--help"}, top},
      {{"--server", "x", "-h", "nope"}, top},
      {{"help"}, top},
      {{"make", "-h"}, make},
      {{"make", "--count", "1", "--help", "--nope"}, make},
      {{"make", "-hx"}, make},
      {{"help", "make"}, make},
      {{"show", "--help"}, "Show a thing\n"},  // before the missing <ID> is noticed
      {{"help", "help"}, help},
      {{"help", "-h"}, help},
  };
  for (const auto& [args, first_line] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Exit exit = exit_of(args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, Stream::kOut);
    // Each help text opens with the description of its command, which is enough to tell whose help
    // was printed.
    EXPECT_THAT(exit.text, StartsWith(first_line));
  }
}

TEST(ArgsParse, HelpNamesTheProgramAsInvoked) {
  // Usage lines take the last component of argv[0], here "other", in place of the program's own
  // name.
  EXPECT_THAT(exit_of({"make", "-h"}, "/usr/local/bin/other").text,
              HasSubstr("Usage: other make [OPTIONS] [CONTENT]\n"));
}

TEST(ArgsParse, VersionAtTopLevelUsesTheProgramName) {
  for (const auto& flag : {"-V", "--version"}) {
    // The version line keeps "tool" even though argv[0] says "renamed". "nope" is never reached,
    // so it causes no error.
    const Exit exit = exit_of({"--server", "x", flag, "nope"}, "/bin/renamed");
    EXPECT_EQ(exit, (Exit{Stream::kOut, 0, "tool 1.2.3\n"}));
  }
}

TEST(ArgsProgramName, LastPathComponentWhenUsable) {
  // Only the last component has to be valid UTF-8: "\xff/q" gives "q", but "a/\xff" falls back. A
  // trailing slash is ignored, so "/usr/bin/q/" gives "q", while "/", ".." and an empty path name
  // nothing usable and give the fallback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tool2", "tool2"}, {"./bin/q", "q"},   {"/usr/bin/q/", "q"}, {"", "tool"},   {"/", "tool"},
      {"..", "tool"},     {"a/\xff", "tool"}, {"\xff/q", "q"},      {"bin/é", "é"},
  };
  for (const auto& [argv0, expected] : cases) {
    EXPECT_EQ(program_name(argv0, "tool"), expected) << argv0;
  }
}

}  // namespace
}  // namespace args
