#include "url/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "core/ascii.h"
#include "percent_encoding.h"
#include "url_failure.h"
#include "url_host.h"

namespace url {

namespace {

constexpr int kEof = -1;

// The states of the URL parser that a parse without a base can reach.
enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The URL's parts as the parser fills them in.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // Serialised: each segment preceded by "/"; or the opaque path.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The special schemes with their default ports; file has none.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecialSchemes{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", -1},
}};

// The scheme's entry in kSpecialSchemes, or nothing for other schemes.
const std::pair<std::string_view, int>* find_special(std::string_view scheme) {
  for (const auto& entry : kSpecialSchemes) {
    if (entry.first == scheme) return &entry;
  }
  return nullptr;
}

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || ascii::equals_ignoring_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || ascii::equals_ignoring_case(segment, ".%2e") ||
         ascii::equals_ignoring_case(segment, "%2e.") || ascii::equals_ignoring_case(segment, "%2e%2e");
}

// A letter followed by ":" or "|"; "normalised" allows only ":".
bool is_drive_letter(std::string_view text, bool normalised = false) {
  return text.size() == 2 && is_alpha(static_cast<unsigned char>(text[0])) &&
         (text[1] == ':' || (!normalised && text[1] == '|'));
}

// The web's basic URL parser, run without a base URL and without a state
// override. It reads bytes rather than code points: every delimiter is ASCII,
// and the bytes of other characters are always percent-encoded or handed to
// the host parser whole.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  std::expected<Record, Failure> run() {
    for (pointer_ = 0;; ++pointer_) {
      const int c = pointer_ < input_.size() ? static_cast<unsigned char>(input_[pointer_]) : kEof;
      if (!step(c)) return std::unexpected(failure_);
      if (pointer_ >= input_.size()) return std::move(record_);
    }
  }

 private:
  // Runs the current state on `c`; false, with `failure_` set, when the
  // input turns out not to be a URL.
  bool step(int c) {
    switch (state_) {
      case State::scheme_start:
        return scheme_start(c);
      case State::scheme:
        return scheme(c);
      case State::special_authority_slashes:
        special_authority_slashes(c);
        return true;
      case State::special_authority_ignore_slashes:
        special_authority_ignore_slashes(c);
        return true;
      case State::path_or_authority:
        path_or_authority(c);
        return true;
      case State::authority:
        return authority(c);
      case State::host:
        return host(c);
      case State::port:
        return port(c);
      case State::file:
        file(c);
        return true;
      case State::file_slash:
        file_slash(c);
        return true;
      case State::file_host:
        return file_host(c);
      case State::path_start:
        path_start(c);
        return true;
      case State::path:
        path(c);
        return true;
      case State::opaque_path:
        opaque_path(c);
        return true;
      case State::query:
        query(c);
        return true;
      case State::fragment:
        if (c != kEof) take_run(*record_.fragment, EncodeSet::fragment, [](char) { return false; });
        return true;
    }
    return true;
  }

  bool reject(Failure failure) {
    failure_ = failure;
    return false;
  }
  bool next_is(char c) const { return pointer_ + 1 < input_.size() && input_[pointer_ + 1] == c; }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  // The end of an authority part: end of input, "/", "?" or "#" ("\" too for
  // special schemes).
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }
  // The input read since the current part began.
  std::string_view buffer() const { return input_.substr(buffer_start_, pointer_ - buffer_start_); }
  // Appends the bytes from the current one up to the next byte for which
  // `is_stop` holds (or the end) to `out`, encoding those in `set`, and leaves
  // the pointer on the last of them. Bytes that the state would only append
  // are thus handled in one go instead of one state step each.
  template <class IsStop>
  void take_run(std::string& out, EncodeSet set, IsStop is_stop) {
    std::size_t end = pointer_ + 1;
    while (end < input_.size() && !is_stop(input_[end])) ++end;
    append_encoded(out, input_.substr(pointer_, end - pointer_), set);
    pointer_ = end - 1;
  }
  // Moves to `state` so that the current byte is read again there.
  void reread_in(State state) {
    state_ = state;
    --pointer_;
  }
  void start_query() {
    record_.query.emplace();
    state_ = State::query;
  }
  void start_fragment() {
    record_.fragment.emplace();
    state_ = State::fragment;
  }

  bool scheme_start(int c) {
    if (!is_alpha(c)) return reject(Failure::relative_url_without_base);
    record_.scheme += ascii::to_lower(static_cast<char>(c));
    state_ = State::scheme;
    return true;
  }

  bool scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      record_.scheme += ascii::to_lower(static_cast<char>(c));
      return true;
    }
    if (c != ':') return reject(Failure::relative_url_without_base);
    const auto* special = find_special(record_.scheme);
    special_ = special != nullptr;
    default_port_ = special ? special->second : -1;
    if (record_.scheme == "file") {
      state_ = State::file;
    } else if (special_) {
      state_ = State::special_authority_slashes;
    } else if (next_is('/')) {
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      record_.opaque_path = true;
      state_ = State::opaque_path;
    }
    return true;
  }

  void special_authority_slashes(int c) {
    if (c == '/' && next_is('/')) {
      state_ = State::special_authority_ignore_slashes;
      ++pointer_;
    } else {
      reread_in(State::special_authority_ignore_slashes);
    }
  }

  void special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      buffer_start_ = pointer_;
      reread_in(State::authority);
    }
  }

  void path_or_authority(int c) {
    if (c == '/') {
      state_ = State::authority;
      buffer_start_ = pointer_ + 1;
    } else {
      reread_in(State::path);
    }
  }

  // Everything before the last "@" is user information; its first ":"
  // separates the user name from the password, and an earlier "@" belongs to
  // them as "%40".
  bool authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) (password_token_seen_ ? record_.password : record_.username) += "%40";
      at_sign_seen_ = true;
      std::string_view text = buffer();
      if (!password_token_seen_) {
        const std::size_t colon = text.find(':');
        append_encoded(record_.username, text.substr(0, colon), EncodeSet::userinfo);
        password_token_seen_ = colon != std::string_view::npos;
        text = password_token_seen_ ? text.substr(colon + 1) : std::string_view();
      }
      append_encoded(record_.password, text, EncodeSet::userinfo);
      buffer_start_ = pointer_ + 1;
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer().empty()) return reject(Failure::empty_host);
      pointer_ = buffer_start_ - 1;
      state_ = State::host;
    }
    return true;
  }

  bool host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer().empty()) return reject(Failure::empty_host);
      if (!set_host(buffer())) return false;
      state_ = State::port;
      buffer_start_ = pointer_ + 1;
    } else if (ends_authority(c)) {
      if (special_ && buffer().empty()) return reject(Failure::empty_host);
      if (!set_host(buffer())) return false;
      reread_in(State::path_start);
    } else if (c == '[') {
      inside_brackets_ = true;
    } else if (c == ']') {
      inside_brackets_ = false;
    }
    return true;
  }

  bool set_host(std::string_view text) {
    auto parsed = parse_host(text, !special_);
    if (!parsed) return reject(parsed.error());
    record_.host = std::move(*parsed);
    return true;
  }

  bool port(int c) {
    if (is_digit(c)) return true;
    if (!ends_authority(c)) return reject(Failure::invalid_port);
    if (!buffer().empty()) {
      long value = 0;
      for (char digit : buffer()) {
        value = value * 10 + (digit - '0');
        if (value > 65535) return reject(Failure::invalid_port);
      }
      if (value != default_port_) record_.port = static_cast<std::uint16_t>(value);
    }
    reread_in(State::path_start);
    return true;
  }

  void file(int c) {
    record_.host.emplace();
    if (c == '/' || c == '\\') {
      state_ = State::file_slash;
    } else {
      reread_in(State::path);
    }
  }

  void file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::file_host;
      buffer_start_ = pointer_ + 1;
    } else {
      reread_in(State::path);
    }
  }

  bool file_host(int c) {
    if (!ends_authority(c)) return true;
    const std::string_view text = buffer();
    if (is_drive_letter(text)) {
      // "file://C:/x" names a drive, not a host: the letter starts the path.
      path_buffer_.append(text);
      reread_in(State::path);
      return true;
    }
    if (!text.empty()) {
      if (!set_host(text)) return false;
      if (record_.host == "localhost") record_.host->clear();
    }
    reread_in(State::path_start);
    return true;
  }

  void path_start(int c) {
    if (special_) {
      state_ = State::path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      state_ = State::path;
      if (c != '/') --pointer_;
    }
  }

  // Collects one segment in `path_buffer_` (percent-encoded) and settles it
  // at its end: "." segments vanish, ".." segments remove the segment before.
  void path(int c) {
    if (c != kEof && c != '?' && c != '#' && !is_slash(c)) {
      take_run(path_buffer_, EncodeSet::path, [this](char b) {
        return b == '?' || b == '#' || is_slash(static_cast<unsigned char>(b));
      });
      return;
    }
    const bool slash = is_slash(c);
    if (is_double_dot(path_buffer_)) {
      shorten_path();
      if (!slash) record_.path += '/';
    } else if (is_single_dot(path_buffer_)) {
      if (!slash) record_.path += '/';
    } else {
      if (record_.scheme == "file" && record_.path.empty() && is_drive_letter(path_buffer_)) {
        path_buffer_[1] = ':';
      }
      record_.path += '/';
      record_.path += path_buffer_;
    }
    path_buffer_.clear();
    if (c == '?') start_query();
    if (c == '#') start_fragment();
  }

  // Removes the last segment, except a file URL's lone drive letter.
  void shorten_path() {
    std::string& path = record_.path;
    if (record_.scheme == "file" && path.size() == 3 &&
        is_drive_letter(std::string_view(path).substr(1), true)) {
      return;
    }
    const std::size_t last = path.rfind('/');
    if (last != std::string::npos) path.resize(last);
  }

  void opaque_path(int c) {
    if (c == '?' || c == '#') {
      // Spaces that end an opaque path before a query or fragment are dropped,
      // as they are when the input ends after them.
      std::string& path = record_.path;
      while (path.ends_with(' ')) path.pop_back();
      if (c == '?') start_query();
      if (c == '#') start_fragment();
    } else if (c != kEof) {
      take_run(record_.path, EncodeSet::c0_control, [](char b) { return b == '?' || b == '#'; });
    }
  }

  void query(int c) {
    if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      take_run(*record_.query, special_ ? EncodeSet::special_query : EncodeSet::query,
               [](char b) { return b == '#'; });
    }
  }

  std::string_view input_;
  std::size_t pointer_ = 0;
  Failure failure_ = Failure::relative_url_without_base;
  State state_ = State::scheme_start;
  Record record_;
  bool special_ = false;
  int default_port_ = -1;
  std::size_t buffer_start_ = 0;
  std::string path_buffer_;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
};

bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

// `input` without leading and trailing C0 controls and spaces, and without any
// tab or newline. `storage` holds the result when bytes had to be removed
// from its inside.
std::string_view clean_input(std::string_view input, std::string& storage) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  if (std::none_of(input.begin(), input.end(), is_tab_or_newline)) return input;
  storage.reserve(input.size());
  for (char c : input) {
    if (!is_tab_or_newline(c)) storage += c;
  }
  return storage;
}

}  // namespace

// Writes a parsed record out as its serialisation and marks where each part is.
class UrlBuilder {
 public:
  static Url build(const Record& record) {
    Url url;
    std::string& out = url.href_;
    out.reserve(record.scheme.size() + record.username.size() + record.password.size() +
                (record.host ? record.host->size() : 0) + record.path.size() +
                (record.query ? record.query->size() : 0) +
                (record.fragment ? record.fragment->size() : 0) + 16);
    const auto append = [&out](std::string_view text) {
      const std::size_t begin = out.size();
      out += text;
      return Url::Span{begin, out.size()};
    };
    url.protocol_ = append(record.scheme);
    out += ':';
    ++url.protocol_.end;
    const Url::Span empty{out.size(), out.size()};
    url.username_ = url.password_ = url.hostname_ = url.port_ = empty;
    if (record.host) {
      out += "//";
      if (!record.username.empty() || !record.password.empty()) {
        url.username_ = append(record.username);
        if (!record.password.empty()) {
          out += ':';
          url.password_ = append(record.password);
        }
        out += '@';
      }
      url.hostname_ = append(*record.host);
      url.port_ = Url::Span{out.size(), out.size()};
      if (record.port) {
        out += ':';
        url.port_ = append(std::to_string(*record.port));
      }
    } else if (!record.opaque_path && record.path.starts_with("//")) {
      // Without "/." the path would read back as an authority.
      out += "/.";
    }
    url.pathname_ = append(record.path);
    // "?" or "#" and the part; the span is empty when the part is absent or empty.
    const auto append_marked = [&out](char mark, const std::optional<std::string>& part) {
      if (!part) return Url::Span{out.size(), out.size()};
      const std::size_t begin = out.size();
      out += mark;
      out += *part;
      return Url::Span{part->empty() ? out.size() : begin, out.size()};
    };
    url.search_ = append_marked('?', record.query);
    url.hash_ = append_marked('#', record.fragment);
    return url;
  }
};

std::string_view Url::host() const {
  const std::size_t end = port_.end > port_.begin ? port_.end : hostname_.end;
  return std::string_view(href_).substr(hostname_.begin, end - hostname_.begin);
}

std::string Url::origin() const {
  const std::string_view scheme = protocol().substr(0, protocol().size() - 1);
  if (scheme == "blob") {
    // The origin of the URL in the path. A path that starts with "blob:" and
    // no "/" parses to a blob: URL whose path is the rest as it stands, since
    // a parsed path holds no control, tab, newline, "?" or "#" and only spaces
    // are trimmed; such layers are peeled off here, as reparsing each one
    // would make deeply nested input take quadratic time.
    std::string_view inner = pathname();
    while (true) {
      while (inner.starts_with(' ')) inner.remove_prefix(1);
      while (inner.ends_with(' ')) inner.remove_suffix(1);
      if (!ascii::equals_ignoring_case(inner.substr(0, 5), "blob:") || inner.substr(5).starts_with('/')) {
        break;
      }
      inner.remove_prefix(5);
    }
    const auto url = parse(inner);
    return url ? url->origin() : "null";
  }
  if (scheme == "file" || find_special(scheme) == nullptr) return "null";
  std::string out(protocol());
  out += "//";
  out += host();
  return out;
}

Result<Url> parse(std::string_view input) {
  std::string storage;
  auto record = Parser(clean_input(input, storage)).run();
  if (!record) return fail(std::string(failure_message(record.error())));
  return UrlBuilder::build(*record);
}

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace url
