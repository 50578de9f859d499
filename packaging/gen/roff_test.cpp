/*
 * Checks the escaping and template filling against exact strings. The template tests share an
 * expander backed by a map, which fails on any key it lacks; that failure shows both that unknown
 * keys stop a page and that ordinary '@' signs never reach the expander.
 */
#include "roff.h"

#include <gtest/gtest.h>

#include <map>

namespace gen {
namespace {

// Each hyphen rule has its counterpart: option words are escaped throughout, compound words stay
// untouched, and a dot matters only at the start of a line.
TEST(RoffEscape, GuardsControlCharactersBackslashesAndOptionHyphens) {
  const struct {
    const char* text;
    const char* roff;
  } cases[] = {
      {"plain words", "plain words"},
      {".starts a request", "\\&.starts a request"},
      {"'also a request", "\\&'also a request"},
      {"line\n.second", "line\n\\&.second"},
      {"a.b in the middle", "a.b in the middle"},
      {"back\\slash", "back\\eslash"},
      {"use --tls-cert or -V", "use \\-\\-tls\\-cert or \\-V"},
      {"self-hostable end-to-end", "self-hostable end-to-end"},
      {"(--max-body) [-h]", "(\\-\\-max\\-body) [\\-h]"},
  };
  for (const auto& c : cases) EXPECT_EQ(roff_escape(c.text), c.roff) << c.text;
}

TEST(RoffOption, NamesBoldValueItalic) {
  EXPECT_EQ(roff_option("-f, --file", "FILE"), "\\fB\\-f\\fR, \\fB\\-\\-file\\fR \\fIFILE\\fR");
  EXPECT_EQ(roff_option("--help", ""), "\\fB\\-\\-help\\fR");
  EXPECT_EQ(roff_option("admin", ""), "\\fBadmin\\fR");
}

// The returned function owns the map, so it can outlive the argument. The std::less<> comparator
// lets find take the string_view key without building a string.
Expander from(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view key) -> Result<std::string> {
    const auto found = values.find(key);
    if (found == values.end()) return fail("unknown " + std::string(key));
    return found->second;
  };
}

// LIST lacks a final newline and gains one, while "COMMAND view" brings its own and gets no other.
// DATE and VERSION share a line and take the inline path.
TEST(FillTemplate, ReplacesWholeLinesAndInlinePlaceholders) {
  const auto filled =
      fill_template(".TH X 1 \"@DATE@\" \"x @VERSION@\"\n@LIST@\n@COMMAND view@\nend\n",
                    from({{"DATE", "2026-12-17"},
                          {"VERSION", "0.1.0"},
                          {"LIST", ".TP\na\n.TP\nb"},
                          {"COMMAND view", ".SS view\n"}}));
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(*filled, ".TH X 1 \"2026-12-17\" \"x 0.1.0\"\n.TP\na\n.TP\nb\n.SS view\nend\n");
}

// The map is empty, so taking "@lower@" or the text between the two mail addresses for a key would
// fail the call.
TEST(FillTemplate, LeavesOtherAtSignsAlone) {
  const char* page = "mail alice@example.org or bob@example.org\n@ lone at\n@lower@ stays\n";
  const auto filled = fill_template(page, from({}));
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(*filled, page);
  // A second '@' that ends no key may open the next placeholder.
  const auto mixed = fill_template("a@b @VERSION@\n", from({{"VERSION", "1"}}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, "a@b 1\n");
}

// The expander's message must come back unchanged, with no partial page.
TEST(FillTemplate, AnUnknownPlaceholderStopsThePage) {
  const auto filled = fill_template("@NOPE@\n", from({}));
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error().message, "unknown NOPE");
}

}  // namespace
}  // namespace gen
