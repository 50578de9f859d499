/*
 * Builds errors as one message with a flat list of causes, outermost first, and renders them as a
 * report. Each with_context call adds one level, moving the previous message to the front of the
 * causes.
 */
#include "core/error.h"

#include <string_view>

Error make_error(std::string message, ErrorKind kind) {
  return Error{std::move(message), {}, kind};
}

Error with_context(std::string message, Error lower) {
  // The kind is taken from the lower error, so added context does not change it.
  Error outer{std::move(message), {}, lower.kind};
  outer.causes.reserve(lower.causes.size() + 1);
  outer.causes.push_back(std::move(lower.message));
  for (auto& cause : lower.causes) outer.causes.push_back(std::move(cause));
  return outer;
}

namespace {

// Appends `text`, writing `indent` after every line break inside it.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

std::string format_report(const Error& error) {
  std::string out = "Error: " + error.message;
  if (!error.causes.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = error.causes.size() > 1;
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
      out += '\n';
      if (numbered) {
        std::string number = std::to_string(i);
        // Pads the number to five columns; with ": " the text starts after seven, matching the
        // indent below. The size test keeps the unsigned subtraction from wrapping.
        out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
        out += number + ": ";
        append_indented(out, error.causes[i], "       ");
      } else {
        out += "    ";
        append_indented(out, error.causes[i], "    ");
      }
    }
  }
  out += '\n';
  return out;
}
