#include "server_man.h"

#include <algorithm>

#include "roff.h"

namespace gen {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t indent_of(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

// A line that ends a list's heading: flush left, ending with a colon.
bool ends_heading(std::string_view line) {
  return !line.empty() && line.front() != ' ' && line.back() == ':';
}

// Words in capitals ("PATH", "ID...", "HOST:PORT") stand for values.
bool is_placeholder(std::string_view word) {
  bool letter = false;
  for (char c : word) {
    if (c >= 'a' && c <= 'z') return false;
    letter = letter || (c >= 'A' && c <= 'Z');
  }
  return letter;
}

// "--db PATH", "admin takedown --reason TEXT ID...": the first word and
// every word that is not a placeholder bold, placeholders italic.
std::string entry_term(std::string_view term) {
  std::string out;
  bool first = true;
  while (!term.empty()) {
    const std::size_t space = term.find(' ');
    std::string_view word = term.substr(0, space);
    term = space == std::string_view::npos ? std::string_view{} : term.substr(space + 1);
    const bool comma = word.ends_with(',');
    if (comma) word.remove_suffix(1);
    if (!out.empty()) out += ' ';
    const bool italic = !first && is_placeholder(word);
    out += (italic ? "\\fI" : "\\fB") + roff_escape(word) + "\\fR";
    if (comma) out += ',';
    first = false;
  }
  return out;
}

std::string entry_list(const HelpSection& section) {
  std::string out;
  for (const HelpEntry& entry : section.entries) {
    out += ".TP\n" + entry_term(entry.term) + "\n" + roff_escape(entry.text) + "\n";
  }
  return out;
}

}  // namespace

Result<ServerHelp> parse_help(std::string_view help) {
  ServerHelp parsed;
  const std::vector<std::string_view> lines = lines_of(help);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("Usage: ")) {
      std::string_view form = line.substr(7);
      form.remove_prefix(indent_of(form));
      parsed.usage.emplace_back(form);
      // Further forms sit below the first, indented, starting with the program name.
      const std::string program(form.substr(0, form.find(' ')));
      while (i + 1 < lines.size() && indent_of(lines[i + 1]) > 0) {
        std::string_view next = lines[i + 1];
        next.remove_prefix(indent_of(next));
        if (!next.starts_with(program)) break;
        parsed.usage.emplace_back(next);
        ++i;
      }
      continue;
    }
    if (!ends_heading(line) || i + 1 >= lines.size() || indent_of(lines[i + 1]) != 2) continue;
    // The heading may run over several lines: "Moderation (same --db forms;
    // ...\n... escaped):" is the title "Moderation" and a note.
    std::size_t first = i;
    while (first > 0 && !lines[first - 1].empty() && indent_of(lines[first - 1]) == 0 &&
           !ends_heading(lines[first - 1])) {
      --first;
    }
    std::string heading;
    for (std::size_t j = first; j <= i; ++j)
      heading += (j == first ? "" : " ") + std::string(lines[j]);
    heading.pop_back();
    HelpSection section{heading, {}, {}};
    if (const std::size_t open = heading.find(" (");
        open != std::string::npos && heading.ends_with(')')) {
      section.heading = heading.substr(0, open);
      section.note = heading.substr(open + 2, heading.size() - open - 3);
    }
    std::size_t end = i + 1;
    while (end < lines.size() && indent_of(lines[end]) >= 2 &&
           indent_of(lines[end]) < lines[end].size()) {
      ++end;
    }
    // Descriptions start in one column, where their continuation lines are
    // indented; a term that reaches it is followed by a single space.
    std::size_t column = std::string_view::npos;
    for (std::size_t j = i + 1; j < end; ++j) {
      if (indent_of(lines[j]) > 2) column = std::min(column, indent_of(lines[j]));
    }
    for (++i; i < end; ++i) {
      const std::string_view row = lines[i];
      const std::size_t indent = indent_of(row);
      if (indent > 2) {
        if (section.entries.empty()) continue;
        std::string& text = section.entries.back().text;
        text += (text.empty() ? "" : " ") + std::string(row.substr(indent));
        continue;
      }
      std::size_t term_end = row.find("  ", 2);
      std::size_t text_begin = term_end;
      if (term_end == std::string_view::npos && column != std::string_view::npos &&
          row.size() > column && row[column - 1] == ' ' && row[column] != ' ') {
        term_end = column - 1;
        text_begin = column;
      }
      const std::string_view term =
          row.substr(2, term_end == std::string_view::npos ? std::string_view::npos : term_end - 2);
      std::string_view text;
      if (text_begin != std::string_view::npos) {
        text = row.substr(text_begin);
        text.remove_prefix(indent_of(text));
      }
      section.entries.push_back({std::string(term), std::string(text)});
    }
    --i;  // the loop's own step moves past the list
    parsed.sections.push_back(std::move(section));
  }
  if (parsed.usage.empty()) return fail("the help text has no \"Usage: \" line");
  for (const HelpSection& section : parsed.sections) {
    if (section.heading == "Options" && !section.entries.empty()) return parsed;
  }
  return fail("the help text has no \"Options:\" list");
}

Result<std::string> server_man_page(const ServerHelp& help, std::string_view page,
                                    std::string_view version, std::string_view date) {
  auto expand = [&](std::string_view key) -> Result<std::string> {
    if (key == "VERSION") return std::string(version);
    if (key == "DATE") return std::string(date);
    if (key == "SYNOPSIS") {
      std::string out;
      for (const std::string& form : help.usage) {
        const std::size_t space = form.find(' ');
        out += (out.empty() ? "" : ".br\n") + std::string("\\fB") +
               roff_escape(form.substr(0, space)) + "\\fR";
        if (space != std::string::npos) out += roff_escape(form.substr(space));
        out += "\n";
      }
      return out;
    }
    if (key == "OPTIONS") {
      std::string out;
      for (const HelpSection& section : help.sections) {
        if (section.heading == "Options") out += entry_list(section);
      }
      for (const HelpSection& section : help.sections) {
        if (section.heading == "Options") continue;
        out += ".SS " + roff_escape(section.heading) + "\n";
        if (!section.note.empty()) {
          std::string note = section.note;
          if (note[0] >= 'a' && note[0] <= 'z') note[0] = static_cast<char>(note[0] - 'a' + 'A');
          out += roff_escape(note) + ".\n";
        }
        out += entry_list(section);
      }
      return out;
    }
    return fail("unknown placeholder @" + std::string(key) + "@");
  };
  return fill_template(page, expand);
}

}  // namespace gen
