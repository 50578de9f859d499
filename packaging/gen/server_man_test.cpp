/*
 * Runs server_man_page on small hand-made definitions and looks for fragments of the result. The
 * fragments are searched for one by one, so their order in the page is not checked.
 */
#include "server_man.h"

#include <gtest/gtest.h>

namespace gen {
namespace {

// Makes an optional option that takes a value and has no short name; a test needing more sets the
// fields afterwards, as with reason below.
args::Option option(std::string name, std::string value, std::string help,
                    std::optional<std::string> default_value = std::nullopt) {
  args::Option made;
  // Copied before the next line moves name away; swapping the two would leave the id unspecified.
  made.id = name;
  made.long_name = std::move(name);
  made.value_name = std::move(value);
  made.help = std::move(help);
  made.default_value = std::move(default_value);
  return made;
}

TEST(ServerManPage, ListsEveryOptionAndAdminCommandFromTheDefinition) {
  args::Program serve;
  serve.global_options = {option("listen", "HOST:PORT", "address to listen on", "127.0.0.1:8080"),
                          option("max-body", "SIZE", "largest body")};
  args::Program admin;
  admin.about = "Moderation";
  admin.global_options = {option("db", "DB", "the database")};
  args::Option reason = option("reason", "TEXT", "why");
  // Being required puts --reason into the takedown usage line expected below.
  reason.required = true;
  admin.commands = {{"reports", "open reports", {}, std::nullopt},
                    {"takedown",
                     "erase notes",
                     {reason},
                     args::Positional{"ids", "NOTE_IDS", "notes", true, true}}};

  // The template's first line ends in a quote, not '@', so both multi-line expansions go through
  // the inline path and ".TH" follows straight after the option section.
  const auto page = server_man_page(
      serve, admin, "@SYNOPSIS@@OPTIONS@.TH X 8 \"@DATE@\" \"@VERSION@\"\n", "1.2.3", "2026-01-02");
  ASSERT_TRUE(page) << page.error().message;
  for (const char* expected :
       {"\\fBquorrel\\-server\\fR [\\fIOPTIONS\\fR]\n",
        ".br\n\\fBquorrel\\-server\\fR \\fBadmin\\fR [\\fB\\-\\-db\\fR \\fIDB\\fR] "
        "\\fBtakedown\\fR "
        "\\fB\\-\\-reason\\fR \\fITEXT\\fR <NOTE_IDS>...\n",
        ".TP\n\\fB\\-\\-listen\\fR \\fIHOST:PORT\\fR\naddress to listen on [default: "
        "127.0.0.1:8080]\n",
        "\\fB\\-\\-max\\-body\\fR \\fISIZE\\fR\nlargest body\n", ".SS Moderation\n",
        "\\fB\\-\\-db\\fR \\fIDB\\fR\nthe database\n", "\\fBreports\\fR\nopen reports.\n",
        "\"2026-01-02\" \"1.2.3\""}) {
    // "largest body" is expected with a newline right behind it, which shows that an option
    // without a default gets no suffix.
    EXPECT_NE(page->find(expected), std::string::npos) << expected << "\n---\n" << *page;
  }
}

TEST(ServerManPage, RefusesAnUnknownPlaceholder) {
  // Empty definitions are enough, since the key is refused before either is looked at.
  EXPECT_FALSE(server_man_page({}, {}, "@NOPE@\n", "1", "2"));
}

}  // namespace
}  // namespace gen
