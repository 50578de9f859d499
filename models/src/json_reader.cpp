#include "json_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
#include <vector>

#include "core/byte_scan.h"
#include "core/huge_pages.h"
#include "core/terminal_text.h"

namespace models::json {
namespace {

using Json = nlohmann::json;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that can occur in the source text of a number.
bool is_number_byte(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// " at line L column C" after the first `consumed` bytes of `text`.
std::string position(std::string_view text, std::size_t consumed) {
  const std::string_view before = text.substr(0, consumed);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column =
      last_break == std::string_view::npos ? consumed : consumed - last_break - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// How far the parser has read into the text.
struct Progress {
  const char* next = nullptr;  // first byte not yet handed to the parser
  bool at_end = false;         // the parser has asked for a byte past the last one
};

// Hands the text to the parser byte by byte and records its progress, which
// the parser itself does not report to a SAX handler.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, Progress* progress) : at_(at), progress_(progress) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    progress_->next = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // The parser compares its position with the end before each byte it takes.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    const bool same = a.at_ == b.at_;
    if (same) a.progress_->at_end = true;
    return same;
  }

 private:
  const char* at_;
  Progress* progress_;
};

// The SAX handler nlohmann-json drives. It passes events on to a Handler,
// keeps the nesting depth in bounds, and words every fault, rephrasing the
// parser's syntax errors from where in the text they happened.
class Events {
 public:
  Events(std::string_view text, const Progress& progress, Handler& handler)
      : text_(text), progress_(progress), handler_(handler) {}

  bool null() {
    Value value;
    return scalar(value);
  }
  bool boolean(bool flag) {
    Value value;
    value.kind = Kind::boolean;
    value.boolean = flag;
    return scalar(value);
  }
  bool number_integer(Json::number_integer_t) { return number(); }
  bool number_unsigned(Json::number_unsigned_t) { return number(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return number(); }
  // The parser hands over its own buffer, so the text can be moved rather than copied.
  bool string(Json::string_t& text) {
    Value value;
    value.kind = Kind::string;
    value.text = &text;
    return scalar(value);
  }
  // JSON text has no binary values; the parser never reports one.
  bool binary(Json::binary_t&) { return refuse("expected value", consumed()); }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(Json::string_t& key) { return settle(handler_.key(key), consumed(), Last::key); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    // A number too large for a double is still a number to the handler, which
    // may refuse it in its own words; the parser cannot go on past it either way.
    if (error.id == 406) return number() && refuse("number out of range", number_end());
    return syntax_fault(error.what());
  }

  // The result once the parser has returned `parsed`.
  Result<void> finish(bool parsed) const {
    if (!parsed) return fail(error_);
    // The parser takes a NUL byte for the end of the text.
    if (!progress_.at_end) {
      return fail("trailing characters" + position(text_, skip_space(last_end_) + 1));
    }
    return {};
  }

 private:
  // The last event, which tells what the parser expected next.
  enum class Last { nothing, open, key, value };
  // What the parser was looking for when it met a syntax error.
  enum class Expecting { value, key, colon, array_next, object_next, end };

  std::size_t consumed() const { return static_cast<std::size_t>(progress_.next - text_.data()); }
  // The parser reads one byte past a number, unless the number ends the text.
  std::size_t number_end() const { return progress_.at_end ? consumed() : consumed() - 1; }
  char byte_at(std::size_t at) const { return at < text_.size() ? text_[at] : '\0'; }
  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at;
  }

  bool scalar(Value& value) { return settle(handler_.value(value), consumed(), Last::value); }

  bool number() {
    // Only a leading zero stops a number at a digit: "01" is no number.
    if (!progress_.at_end && is_digit(text_[consumed() - 1])) {
      return refuse("invalid number", consumed());
    }
    const std::size_t end = number_end();
    std::size_t start = end;
    while (start > 0 && is_number_byte(text_[start - 1])) --start;
    Value value;
    value.kind = Kind::number;
    value.number = text_.substr(start, end - start);
    return settle(handler_.value(value), end, Last::value);
  }

  bool open(Kind kind) {
    if (open_.size() == kMaxDepth) return refuse("recursion limit exceeded", consumed());
    Value value;
    value.kind = kind;
    if (!settle(handler_.value(value), consumed(), Last::open)) return false;
    open_.push_back(kind);
    return true;
  }

  bool close() {
    open_.pop_back();
    return settle(handler_.end(), consumed(), Last::value);
  }

  bool settle(Step&& step, std::size_t end, Last last) {
    if (!step) return stop(std::move(step.error()), end);
    last_ = last;
    last_end_ = end;
    return true;
  }

  // Keeps `error`, placed at `at`, as the reason reading stops.
  bool stop(Error error, std::size_t at) {
    error.message += position(text_, at);
    error_ = std::move(error);
    return false;
  }
  bool refuse(std::string_view message, std::size_t at) {
    return stop(make_error(std::string(message)), at);
  }

  Expecting expecting() const {
    const char next = byte_at(skip_space(last_end_));
    switch (last_) {
      case Last::nothing:
        return Expecting::value;
      case Last::open:
        return open_.back() == Kind::array ? Expecting::value : Expecting::key;
      case Last::key:
        return next == ':' ? Expecting::value : Expecting::colon;
      case Last::value:
        break;
    }
    if (open_.empty()) return Expecting::end;
    if (open_.back() == Kind::array) return next == ',' ? Expecting::value : Expecting::array_next;
    return next == ',' ? Expecting::key : Expecting::object_next;
  }

  // Positions of structural faults point at the first byte of the token that
  // did not fit; faults inside a token point where the parser stopped in it.
  bool syntax_fault(std::string_view what) {
    // The parser's own complaint about a malformed token, when it has one.
    constexpr std::string_view kLastRead = "; last read: '";
    const std::size_t last_read = what.find(kLastRead);
    const bool malformed = last_read != std::string_view::npos;
    std::string_view complaint;
    if (malformed) {
      const std::size_t dash = what.rfind(" - ", last_read);
      if (dash != std::string_view::npos) complaint = what.substr(dash + 3, last_read - dash - 3);
    }
    // The token that did not fit is the end of the text itself.
    const bool ended = !malformed && progress_.at_end &&
                       what.find("unexpected end of input") != std::string_view::npos;
    const std::size_t here = consumed();
    const std::size_t next = skip_space(last_end_);
    // A value or key comes after the separator that the parser accepted.
    const std::size_t token =
        last_ == Last::key || last_ == Last::value ? skip_space(next + 1) : next;

    switch (expecting()) {
      case Expecting::end:
        return refuse("trailing characters", next + 1);
      case Expecting::colon:
        return ended ? refuse("EOF while parsing an object", here)
                     : refuse("expected `:`", next + 1);
      case Expecting::array_next:
        return ended ? refuse("EOF while parsing a list", here)
                     : refuse("expected `,` or `]`", next + 1);
      case Expecting::object_next:
        return ended ? refuse("EOF while parsing an object", here)
                     : refuse("expected `,` or `}`", next + 1);
      case Expecting::key:
        if (malformed && byte_at(token) == '"') return string_fault(complaint);
        if (ended) return refuse("EOF while parsing an object", here);
        if (byte_at(token) == '}') return refuse("trailing comma", token + 1);
        return refuse("key must be a string", token + 1);
      case Expecting::value:
        break;
    }
    const char first = byte_at(token);
    if (malformed) {
      const bool cut_short = progress_.at_end;
      if (first == '"') return string_fault(complaint);
      if (first == '-' || is_digit(first)) {
        return refuse(cut_short ? "EOF while parsing a value" : "invalid number", here);
      }
      if (first == 't' || first == 'f' || first == 'n') {
        return refuse(cut_short ? "EOF while parsing a value" : "invalid literal", here);
      }
      return refuse("expected value", token + 1);
    }
    if (ended) {
      return refuse(last_ == Last::open ? "EOF while parsing a list" : "EOF while parsing a value",
                    here);
    }
    if (first == ']' && last_ == Last::value) return refuse("trailing comma", token + 1);
    return refuse("expected value", token + 1);
  }

  bool string_fault(std::string_view complaint) {
    const std::size_t here = consumed();
    if (progress_.at_end) return refuse("EOF while parsing a string", here);
    const auto says = [&](std::string_view words) {
      return complaint.find(words) != std::string_view::npos;
    };
    if (says("control character")) {
      return refuse("control character (\\u0000-\\u001F) found while parsing a string", here);
    }
    if (says("UTF-8")) return refuse("invalid UTF-8 in string", here);
    if (says("surrogate")) {
      // A high surrogate not followed by an escape: the parser has read the
      // byte that is not one, which stays unconsumed here.
      const bool after_escape = here >= 6 && text_.substr(here - 6, 2) == "\\u";
      return refuse("lone surrogate in hex escape", after_escape ? here : here - 1);
    }
    return refuse("invalid escape", here);
  }

  std::string_view text_;
  const Progress& progress_;
  Handler& handler_;
  std::vector<Kind> open_;  // objects and arrays entered, innermost last
  Last last_ = Last::nothing;
  std::size_t last_end_ = 0;  // bytes consumed when the last event ended
  Error error_;
};

// ---- The quick pass over plain text ----

// One token of plain text and where the reader stands once it is read.
struct Token {
  enum class Type { open_object, open_array, close, key, string, number, yes, no, null };
  Type type;
  std::size_t start = 0;   // strings and keys: first byte inside the quotes; numbers: first byte
  std::size_t length = 0;  // strings and keys: bytes inside the quotes; numbers: their text
  std::size_t line = 1;    // position after the token, as read() reports it
  std::size_t column = 0;
};

constexpr std::size_t kPlainDepth = 16;
constexpr std::size_t kPlainTokens = 4096;
constexpr std::size_t kPlainDigits = 18;
// Strings at least this long are worth handing over rather than copying.
constexpr std::size_t kHandOver = 1 << 16;

// True when one of the eight bytes of `word` ends or leaves a plain string:
// a control character, a non-ASCII byte, '"' or '\'.
bool leaves_plain(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return ((word & kHighs) | below_space | has_zero(word ^ (kOnes * '"')) |
          has_zero(word ^ (kOnes * '\\'))) != 0;
}

bool plain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// Splits plain text into tokens, or finds it is not plain.
class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : text_(text) {}

  bool scan() {
    std::vector<Token::Type> open;
    skip_space();
    if (!value(open)) return false;
    for (;;) {
      skip_space();
      if (open.empty()) return at_ == text_.size();
      if (at_ == text_.size()) return false;
      const char c = text_[at_];
      const bool in_object = open.back() == Token::Type::open_object;
      if (c == (in_object ? '}' : ']')) {
        ++at_;
        push(Token::Type::close, 0, 0);
        open.pop_back();
        continue;
      }
      if (c != ',') return false;
      ++at_;
      skip_space();
      if (in_object && !key()) return false;
      if (!value(open)) return false;
    }
  }

  std::vector<Token>& tokens() { return tokens_; }

 private:
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) {
      if (text_[at_] == '\n') {
        ++line_;
        line_start_ = at_ + 1;
      }
      ++at_;
    }
  }

  bool push(Token::Type type, std::size_t start, std::size_t length) {
    if (tokens_.size() == kPlainTokens) return false;
    tokens_.push_back({type, start, length, line_, at_ - line_start_});
    return true;
  }

  // A key and its colon; the value follows.
  bool key() {
    if (at_ == text_.size() || text_[at_] != '"') return false;
    if (!string(Token::Type::key)) return false;
    skip_space();
    if (at_ == text_.size() || text_[at_] != ':') return false;
    ++at_;
    skip_space();
    return true;
  }

  // A value; an object or array leaves its first member to be read.
  bool value(std::vector<Token::Type>& open) {
    if (at_ == text_.size()) return false;
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      const auto type = c == '{' ? Token::Type::open_object : Token::Type::open_array;
      if (open.size() == kPlainDepth) return false;
      ++at_;
      if (!push(type, 0, 0)) return false;
      open.push_back(type);
      skip_space();
      if (at_ < text_.size() && text_[at_] == (c == '{' ? '}' : ']')) {
        ++at_;
        open.pop_back();
        return push(Token::Type::close, 0, 0);
      }
      return c == '[' ? value(open) : key() && value(open);
    }
    if (c == '"') return string(Token::Type::string);
    if (c == '-' || is_digit(c)) return number();
    for (const auto& [word, type] : {std::pair{std::string_view("true"), Token::Type::yes},
                                     std::pair{std::string_view("false"), Token::Type::no},
                                     std::pair{std::string_view("null"), Token::Type::null}}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return ends_token() && push(type, 0, 0);
      }
    }
    return false;
  }

  // A number must be followed by a separator, white space or the end.
  bool ends_token() const {
    if (at_ == text_.size()) return true;
    const char c = text_[at_];
    return is_space(c) || c == ',' || c == '}' || c == ']';
  }

  bool string(Token::Type type) {
    const std::size_t start = ++at_;
    at_ += plain_prefix(text_.substr(at_));
    if (at_ == text_.size() || text_[at_] != '"') return false;
    ++at_;
    return push(type, start, at_ - 1 - start);
  }

  bool number() {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    const std::size_t count = at_ - digits;
    if (count == 0 || count > kPlainDigits || (count > 1 && text_[digits] == '0')) return false;
    return ends_token() && push(Token::Type::number, start, at_ - start);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::vector<Token> tokens_;
};

// `error` placed after `token`, as read() places it.
Error at_token(Error error, const Token& token) {
  error.message +=
      " at line " + std::to_string(token.line) + " column " + std::to_string(token.column);
  return error;
}

}  // namespace

std::size_t plain_prefix(std::string_view text) {
  using byte_scan::Block, byte_scan::splat;
  // Signed, bytes from 0x80 up are below the space too.
  const auto stops = [](Block c) {
    return (c < splat(0x20)) | (c == splat('"')) | (c == splat('\\'));
  };
  const char* p = text.data() + byte_scan::run_before(text.data(), text.size(), stops);
  const char* const end = text.data() + text.size();
  for (std::uint64_t word; end - p >= 8; p += 8) {
    std::memcpy(&word, p, 8);
    if (leaves_plain(word)) break;
  }
  while (p < end && plain_byte(*p)) ++p;
  return static_cast<std::size_t>(p - text.data());
}

std::optional<Result<void>> read_plain(std::string_view text, Handler& handler,
                                       std::string* owner) {
  std::vector<Token> tokens;
  std::vector<std::string> texts;  // the text of each token that has one
  std::size_t handed_over = tokens.size();
  try {
    PlainScanner scanner(text);
    if (!scanner.scan()) return std::nullopt;
    tokens = std::move(scanner.tokens());
    std::size_t longest = 0;
    handed_over = tokens.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].type == Token::Type::string && tokens[i].length >= kHandOver &&
          tokens[i].length > longest) {
        longest = tokens[i].length;
        handed_over = owner != nullptr ? i : tokens.size();
      }
    }
    texts.resize(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i != handed_over && tokens[i].length > 0) {
        const std::string_view piece = text.substr(tokens[i].start, tokens[i].length);
        texts[i].resize_and_overwrite(piece.size(), [piece](char* out, std::size_t) {
          huge_pages::advise(out, piece.size());
          std::memcpy(out, piece.data(), piece.size());
          return piece.size();
        });
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;  // read() meets the same shortage and words it
  }
  if (handed_over < tokens.size()) {
    // Every other text is copied out above, so the owner's memory is free.
    const Token& token = tokens[handed_over];
    std::memmove(owner->data(), owner->data() + token.start, token.length);
    owner->resize(token.length);
    texts[handed_over] = std::move(*owner);
  }
  try {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const Token& token = tokens[i];
      Value value;
      Step step;
      switch (token.type) {
        case Token::Type::open_object:
          value.kind = Kind::object;
          step = handler.value(value);
          break;
        case Token::Type::open_array:
          value.kind = Kind::array;
          step = handler.value(value);
          break;
        case Token::Type::close:
          step = handler.end();
          break;
        case Token::Type::key:
          step = handler.key(texts[i]);
          break;
        case Token::Type::string:
          value.kind = Kind::string;
          value.text = &texts[i];
          step = handler.value(value);
          break;
        case Token::Type::number:
          value.kind = Kind::number;
          value.number = texts[i];
          step = handler.value(value);
          break;
        case Token::Type::yes:
        case Token::Type::no:
          value.kind = Kind::boolean;
          value.boolean = token.type == Token::Type::yes;
          step = handler.value(value);
          break;
        case Token::Type::null:
          step = handler.value(value);
          break;
      }
      if (!step) return fail(at_token(std::move(step.error()), token));
    }
  } catch (const std::exception& error) {
    return fail(std::string("cannot read JSON: ") + error.what());
  }
  return Result<void>{};
}

Result<void> read(std::string_view text, Handler& handler) {
  // The parser would skip a byte order mark; a body is plain JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value" + position(text, 1));
  Progress progress{text.data(), false};
  Events events(text, progress, handler);
  try {
    const bool parsed = Json::sax_parse(CountingIterator(text.data(), &progress),
                                        CountingIterator(text.data() + text.size(), &progress),
                                        &events, Json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    return events.finish(parsed);
  } catch (const std::exception& error) {
    return fail(std::string("cannot read JSON: ") + error.what());
  }
}

std::string invalid_type(const Value& value, std::string_view expected) {
  std::string found;
  switch (value.kind) {
    case Kind::object:
      found = "map";
      break;
    case Kind::array:
      found = "sequence";
      break;
    case Kind::string:
      found = "string \"" + printable(*value.text) + "\"";
      break;
    case Kind::number:
      found = (value.number.find_first_of(".eE") == std::string_view::npos ? "integer `"
                                                                           : "floating point `") +
              printable(value.number) + "`";
      break;
    case Kind::boolean:
      found = value.boolean ? "boolean `true`" : "boolean `false`";
      break;
    case Kind::null:
      found = "null";
      break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

Result<std::string> take_string(Value& value, std::string_view expected) {
  if (value.kind != Kind::string) return fail(invalid_type(value, expected));
  return std::move(*value.text);
}

Result<bool> take_bool(const Value& value, std::string_view expected) {
  if (value.kind != Kind::boolean) return fail(invalid_type(value, expected));
  return value.boolean;
}

Result<std::int64_t> take_integer(const Value& value, const IntegerType& type) {
  if (value.kind != Kind::number || value.number.find_first_of(".eE") != std::string_view::npos) {
    return fail(invalid_type(value, type.name));
  }
  // "-0" is zero whatever the type's sign.
  const std::string_view digits = value.number == "-0" ? value.number.substr(1) : value.number;
  std::int64_t result = 0;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  if (status != std::errc{} || end != digits.data() + digits.size() || result < type.min ||
      result > type.max) {
    return fail("invalid value: integer `" + printable(value.number) + "`, expected " +
                std::string(type.name));
  }
  return result;
}

std::string printable(std::string_view text) {
  return terminal_text::escape_controls(
      text, {.escape_layout = true, .escape_quotes = true, .max_bytes = 64});
}

}  // namespace models::json
