#pragma once

// Reading one JSON text as a stream of events, without building a document.
// The JSON grammar is nlohmann-json's SAX parser; this layer feeds it through
// a counting iterator so that every fault, the parser's own or the handler's,
// is reported in one plain phrasing ending in " at line L column C": the
// 1-based line and the byte column of the last byte consumed when the fault
// was found (0 right after a line break or before anything was consumed).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace models::json {

// The kind of a JSON value.
enum class Kind { object, array, string, number, boolean, null };

// A value as the parser meets it: a whole scalar, or the opening bracket of
// an object or array whose members follow as further events.
struct Value {
  Kind kind = Kind::null;
  // For a string: its decoded text, which the handler may move from.
  std::string* text = nullptr;
  // For a number: its source text, exactly as written.
  std::string_view number;
  // For a boolean: its value.
  bool boolean = false;
};

// The outcome of one handler step: nothing, or why the text was refused.
using Step = Result<void>;

// Receives the events of one JSON text in document order.
class Handler {
 public:
  virtual ~Handler() = default;
  // A value starts: a scalar whole, or an object or array.
  virtual Step value(Value& value) = 0;
  // The next key of the innermost object; its value follows.
  virtual Step key(std::string& key) = 0;
  // The innermost object or array closes.
  virtual Step end() = 0;
};

// Deepest nesting of objects and arrays accepted.
inline constexpr std::size_t kMaxDepth = 128;

// Parses `text` as exactly one JSON value with white space around it and
// passes its events to `handler`. The first fault stops reading; its message
// comes back with the position appended to its message.
Result<void> read(std::string_view text, Handler& handler);

// Reads `text` like read() in one quick pass when it has the plain shape
// records are written in: nesting at most 16 deep, at most 4096 tokens,
// strings of printable ASCII without escapes, integers of at most 18 digits.
// The handler then meets the same events and every fault reads exactly as
// read() words it. Anything outside that shape gives nullopt before the
// handler has seen an event, and the caller reads the text with read().
// With `owner` (whose content is `text`) the longest string, when it is
// large, is handed over in the owner's own memory instead of a copy, which
// leaves the owner's content unusable afterwards.
std::optional<Result<void>> read_plain(std::string_view text, Handler& handler,
                                       std::string* owner = nullptr);

// The length of the leading run of `text` that a JSON string holds as it
// is: printable ASCII and DEL, without '"' and '\\'.
std::size_t plain_prefix(std::string_view text);

// An integer type a number must fit, with the name messages give it.
struct IntegerType {
  std::string_view name;
  std::int64_t min;
  std::int64_t max;
};

// "invalid type: <what `value` is>, expected <expected>".
std::string invalid_type(const Value& value, std::string_view expected);

// The text of a string value, moved out; any other kind is an invalid type
// against `expected` (e.g. "a string").
Result<std::string> take_string(Value& value, std::string_view expected);

// The value of `true` or `false`; any other kind is an invalid type against `expected`.
Result<bool> take_bool(const Value& value, std::string_view expected);

// A number written as an integer (no fraction or exponent) that fits `type`.
Result<std::int64_t> take_integer(const Value& value, const IntegerType& type);

// `text` made safe to show inside a message: quotes, backslashes and control
// characters (C0, DEL and C1) escaped, and cut to its first 64 bytes with
// "..." when longer.
std::string printable(std::string_view text);

}  // namespace models::json
