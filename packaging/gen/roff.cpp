/*
 * Turns plain text into roff source and fills page templates line by line. roff_option passes its
 * names and value through roff_escape, but fill_template inserts whatever its expander returns as
 * it is, so an expander must escape its own text. No state is kept between calls.
 */
#include "roff.h"

#include <algorithm>

namespace gen {

namespace {

// Splits at the first space: "COMMAND view" passes, while "COMMAND " fails on its empty word and
// "A b c" on the second space. Without a space, the head is the whole key.
bool is_key(std::string_view key) {
  const std::size_t space = key.find(' ');
  const std::string_view head = key.substr(0, space);
  const bool head_ok = !head.empty() && std::all_of(head.begin(), head.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || c == '_';
  });
  if (!head_ok || space == std::string_view::npos) return head_ok;
  const std::string_view word = key.substr(space + 1);
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::string roff_escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  bool word_start = true;
  bool option_word = false;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // Decided at a word's first character and kept to its end: all three hyphens of "--tls-cert"
    // are escaped, and none of those in "end-to-end".
    if (word_start) option_word = c == '-';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && option_word) {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
    // Brackets and quotes also begin a word, so the hyphen in "[-h]" counts as an option's.
    word_start = c == ' ' || c == '\n' || c == '(' || c == '[' || c == '"';
  }
  return out;
}

std::string roff_option(std::string_view names, std::string_view value) {
  std::string out;
  std::size_t begin = 0;
  // For "-f, --file" (10 characters) begin goes 0, 4, 12. The last name sets end to the size, so
  // the added 2 always ends the loop.
  while (begin <= names.size()) {
    std::size_t end = names.find(", ", begin);
    if (end == std::string_view::npos) end = names.size();
    if (!out.empty()) out += ", ";
    out += "\\fB" + roff_escape(names.substr(begin, end - begin)) + "\\fR";
    begin = end + 2;
  }
  if (!value.empty()) out += " \\fI" + roff_escape(value) + "\\fR";
  return out;
}

Result<std::string> fill_template(std::string_view page, const Expander& expand) {
  std::string out;
  std::size_t line_begin = 0;
  while (line_begin < page.size()) {
    std::size_t line_end = page.find('\n', line_begin);
    if (line_end == std::string_view::npos) line_end = page.size();
    const std::string_view line = page.substr(line_begin, line_end - line_begin);
    line_begin = line_end + 1;

    // A line that is one placeholder becomes whole lines.
    if (line.size() > 2 && line.front() == '@' && line.back() == '@' &&
        is_key(line.substr(1, line.size() - 2))) {
      auto lines = expand(line.substr(1, line.size() - 2));
      if (!lines) return lines;
      out += *lines;
      // Text that already ends its last line gets no second newline, and an empty expansion
      // removes the placeholder's line altogether.
      if (!lines->empty() && lines->back() != '\n') out += '\n';
      continue;
    }
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t open = line.find('@', at);
      const std::size_t close = open == std::string_view::npos ? open : line.find('@', open + 1);
      if (close == std::string_view::npos) {
        out += line.substr(at);
        break;
      }
      const std::string_view key = line.substr(open + 1, close - open - 1);
      if (!is_key(key)) {
        // In "a@b @VERSION@" the first pair encloses "b ", which is no key; "a@b " is copied and
        // the search resumes at the second '@'.
        out += line.substr(at, close - at);  // the second '@' may open a placeholder
        at = close;
        continue;
      }
      out += line.substr(at, open - at);
      auto text = expand(key);
      if (!text) return text;
      out += *text;
      at = close + 1;
    }
    // Added after the last line too, so a page without a final newline gains one.
    out += '\n';
  }
  return out;
}

}  // namespace gen
