// The entry as a user meets it: exit statuses and what lands on which stream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "support/process.h"

namespace {

using test_support::run_quorrel;
using ::testing::StartsWith;

// The ending shared by the usage errors, starting with the blank line that separates it from the
// usage text.
const std::string kHint = "\n\nFor more information, try '--help'.\n";

TEST(CliEntry, NoArgumentsShowsHelpOnStandardErrorWithStatus2) {
  const auto result = run_quorrel({});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  // Only the start is compared, so the list of commands may change without breaking this test.
  EXPECT_THAT(result.err, StartsWith("CLI for Quorrel - Share encrypted notes\n\n"
                                     "Usage: quorrel [OPTIONS] <COMMAND>\n\nCommands:\n"));
}

TEST(CliEntry, VersionOnStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    const auto result = run_quorrel({flag});
    EXPECT_EQ(result.exit_code, 0) << flag;
    EXPECT_EQ(result.out, std::string("quorrel ") + kVersion + "\n");
    EXPECT_EQ(result.err, "");
  }
  // The loop compares with the build's own constant; this literal pins the number as well and has
  // to change with it.
  EXPECT_EQ(run_quorrel({"--version"}).out, "quorrel 0.1.0\n");
}

TEST(CliEntry, VersionAfterASubcommandIsAUsageError) {
  const auto result = run_quorrel({"create", "--version"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "error: unexpected argument '--version' found\n\n"
            "Usage: quorrel create [OPTIONS] [CONTENT]" +
                kHint);
}

TEST(CliEntry, UsageErrorsGoToStandardErrorWithStatus2) {
  // In the third row "-1" looks like an option, so --expires counts as having no value. In the
  // last, the byte 0xFF can never occur in UTF-8, and that is reported rather than the surplus
  // argument.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"view"},
       "error: the following required arguments were not provided:\n  <ID>\n\n"
       "Usage: quorrel view [OPTIONS] <ID>"},
      {{"--server", "https://example.test"},
       "error: 'quorrel' requires a subcommand but one was not provided\n"
       "  [subcommands: create, view, report, delete, contact, help]\n\n"
       "Usage: quorrel [OPTIONS] <COMMAND>"},
      {{"create", "--expires", "-1"},
       "error: a value is required for '--expires <EXPIRES>' but none was supplied\n\n"
       "Usage: quorrel create [OPTIONS] [CONTENT]"},
      {{"delete", "x", "\xff"},
       "error: invalid UTF-8 was detected\n\nUsage: quorrel delete [OPTIONS] <ID>"},
  };
  for (const auto& [args, text] : cases) {
    const auto result = run_quorrel(args);
    EXPECT_EQ(result.exit_code, 2) << text;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, text + kHint);
  }
}

TEST(CliEntry, HelpOnStandardOutputWithStatus0) {
  // The last form puts a global option first: its value "x" is no URL, yet help is still printed.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help", "report"}, {"report", "--help"}, {"--server", "x", "report", "-h"}}) {
    const auto result = run_quorrel(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, StartsWith("Report abuse\n\nUsage: quorrel report [OPTIONS] --reason "
                                       "<REASON> [NOTE_IDS]...\n"));
  }
}

// A report without note IDs parses, and the command itself turns it down.
TEST(CliEntry, FailingCommandWritesOneReportAndExits1) {
  const auto result = run_quorrel({"report", "--reason", "spam", "--server", "http://127.0.0.1:9"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith("Error: "));
  // The first newline is also the last character, so the report is one line. For empty output both
  // sides would be npos; the StartsWith check above rules that out.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

TEST(CliEntry, UsageNamesTheProgramAsInvoked) {
  test_support::ProcessOptions options;
  // Usage shows the last path component of argv[0]. When that is not valid UTF-8, as in the second
  // case, it falls back to "quorrel".
  options.argv0 = "/opt/tools/qnote";
  EXPECT_THAT(run_quorrel({"view"}, options).err, ::testing::HasSubstr("Usage: qnote view "));
  options.argv0 = "/opt/tools/q\xff";
  EXPECT_THAT(run_quorrel({"view"}, options).err, ::testing::HasSubstr("Usage: quorrel view "));
}

}  // namespace
