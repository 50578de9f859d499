#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// The service's manual, with its synopsis and option list taken from the
// text `quorrel-server --help` prints, so options added later appear in it
// without anyone editing the page.
namespace gen {

// One row of a help list: "--db PATH" and its description, lines joined.
struct HelpEntry {
  std::string term;
  std::string text;
};

// A list under a heading such as "Options:".
struct HelpSection {
  std::string heading;  // without its colon or its note
  std::vector<HelpEntry> entries;
  std::string note;  // what the heading said in parentheses, if anything
};

// What the manual takes from a help text.
struct ServerHelp {
  std::vector<std::string> usage;  // "quorrel-server [OPTIONS]", one per form
  std::vector<HelpSection> sections;
};

// Reads a help text: "Usage: " lines, then lists under headings (a flush
// left paragraph ending in a colon) whose rows are indented by two spaces, a
// term, two or more spaces (or one, where the term reaches the description
// column) and a description that may continue on deeper-indented lines or
// start on the next one. Prose paragraphs are skipped. Fails when there is no usage line or no
// "Options" list.
Result<ServerHelp> parse_help(std::string_view help);

// Fills `page`: @VERSION@ and @DATE@ inline, @SYNOPSIS@ with the usage
// lines, @OPTIONS@ with the "Options" list followed by every other list
// under its own subsection heading.
Result<std::string> server_man_page(const ServerHelp& help, std::string_view page,
                                    std::string_view version, std::string_view date);

}  // namespace gen
