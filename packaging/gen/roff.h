#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

// Writing man-page source: escaping text and filling a hand-written page.
namespace gen {

// `text` as roff input: backslashes escaped, a line that would start with a
// control character guarded, and the hyphens of option-like words ("--file",
// "-V") written as minus signs so the rendered page can be copied into a shell.
std::string roff_escape(std::string_view text);

// An option's names and value in bold and italics: "\fB\-f\fR, \fB\-\-file\fR \fIFILE\fR".
// `names` is as help shows it ("-f, --file"); `value` may be empty.
std::string roff_option(std::string_view names, std::string_view value);

// Produces the text that replaces one placeholder, or the error that stops the page.
using Expander = std::function<Result<std::string>(std::string_view key)>;

// Copies `page`, replacing every placeholder: "@KEY@" or "@KEY word@", where
// KEY is upper-case letters and underscores and the word lower-case letters.
// A placeholder alone on its line is replaced with whole lines; elsewhere
// with inline text. Other '@' signs stay as they are.
Result<std::string> fill_template(std::string_view page, const Expander& expand);

}  // namespace gen
