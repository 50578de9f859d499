/*
 * Checks client_man_page against the program's real command line rather than a made-up model, so
 * the expected strings and errors here depend on that definition. The tests share a helper that
 * builds a complete page, which the failure cases then extend.
 */
#include "client_man.h"

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace gen {
namespace {

// A page with a section for every command of the real definition.
std::string page_with_commands(const Model& model) {
  std::string page = ".TH Q 1 \"@DATE@\" \"q @VERSION@\"\n@SYNOPSIS@\n@GLOBAL_OPTIONS@\n";
  for (const ModelCommand& command : model.commands) page += "@COMMAND " + command.name + "@\n";
  return page;
}

TEST(ClientManPage, DocumentsEveryCommandAndOption) {
  const Model model = model_of(command_line());
  const auto page = client_man_page(model, page_with_commands(model), "0.1.0", "2026-12-17");
  ASSERT_TRUE(page) << page.error().message;
  for (const ModelCommand& command : model.commands) {
    // The newline after the name keeps a longer command name with the same start from matching.
    EXPECT_NE(page->find(".SS " + command.name + "\n"), std::string::npos) << command.name;
  }
  // Covers a default, a required option, a usage line with a positional, and --version, which
  // model_of puts only among the global options.
  for (const char* expected : {
           "\\fB\\-t\\fR, \\fB\\-\\-content\\-type\\fR \\fICONTENT_TYPE\\fR\n"
           "Content type: markdown or plaintext [default: markdown]\n",
           "\\fB\\-r\\fR, \\fB\\-\\-reason\\fR \\fIREASON\\fR\nReason for the report (required)\n",
           "\\fBquorrel\\fR view [\\fIOPTIONS\\fR] <ID>\n",
           "\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrint version\n",
       }) {
    EXPECT_NE(page->find(expected), std::string::npos) << expected;
  }
}

TEST(ClientManPage, EveryCommandNeedsExactlyOneSection) {
  const Model model = model_of(command_line());
  const std::string complete = page_with_commands(model);
  const struct {
    std::string page;
    std::string error;
  } cases[] = {
      {".TH Q 1\n@COMMAND create@\n@COMMAND report@\n", "the page has no @COMMAND view@ section"},
      {complete + "@COMMAND view@\n", "the page has @COMMAND view@ twice"},
      {complete + "@COMMAND frobnicate@\n",
       "the page names a command the program lacks: frobnicate"},
  };
  for (const auto& c : cases) {
    const auto page = client_man_page(model, c.page, "0.1.0", "2026-12-17");
    // Stops here on an unexpected success, since error() is read next.
    ASSERT_FALSE(page) << c.page;
    EXPECT_EQ(page.error().message, c.error);
  }
}

}  // namespace
}  // namespace gen
