// Reading note-ID-or-URL arguments, and links built and read back. The
// fragment is exactly the text after the first "#"; an argument without "://"
// is its own note ID; a URL's note ID is its serialised path without the
// leading "/view/" and "/" characters, and its server is the URL's origin; a
// fragment's token is the second "||"-separated piece.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "links/note_link.h"
#include "url/url.h"

namespace {

using note_link::NoteRefFailure;

// The pieces of `text` between occurrences of "||", left to right.
std::vector<std::string> split_bars(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "||") {
      pieces.emplace_back();
      ++i;
    } else {
      pieces.back() += text[i];
    }
  }
  return pieces;
}

// `path` without its leading "/view/" pieces, then without its leading "/".
std::string_view without_view_prefix(std::string_view path) {
  while (path.starts_with("/view/")) path.remove_prefix(6);
  return path.substr(std::min(path.find_first_not_of('/'), path.size()));
}

void check_argument(std::string_view argument) {
  const auto ref = note_link::parse_note_ref(argument);
  const std::size_t hash = argument.find('#');
  const std::string_view head = argument.substr(0, hash);

  if (head.find("://") == std::string_view::npos) {
    fuzz::require(ref.has_value(), "a plain note ID is never rejected", argument);
    fuzz::require(ref->note_id == head && !ref->url_server, "a plain argument is its own note ID",
                  argument);
  } else if (const auto url = url::parse(head); !url) {
    fuzz::require(!ref && ref.error().kind == NoteRefFailure::invalid_url &&
                      ref.error().message == url.error().message,
                  "a URL that does not parse fails with the parser's message", argument);
    return;
  } else if (!ref) {
    fuzz::require(ref.error().kind == NoteRefFailure::missing_note_id &&
                      ref.error().message == "Could not extract note ID from URL",
                  "the only other failure is a missing note ID", argument);
    fuzz::require(without_view_prefix(url->pathname()).empty(),
                  "a missing note ID means a path of \"/view/\" and \"/\" only", argument);
    return;
  } else {
    const std::string& id = ref->note_id;
    fuzz::require(!id.empty() && id == without_view_prefix(url->pathname()),
                  "the note ID is the path without leading \"/view/\" and \"/\"", argument);
    fuzz::require(id.find_first_of("#?") == std::string::npos,
                  "a URL's note ID holds no query or fragment", argument);
    fuzz::require(ref->url_server == url->origin(), "the server is the URL's origin", argument);
    fuzz::require(ref->url_server->find('#') == std::string::npos,
                  "the server never carries the fragment", argument);
  }

  if (hash == std::string_view::npos) {
    fuzz::require(!ref->fragment, "no \"#\", no fragment", argument);
  } else {
    fuzz::require(ref->fragment == argument.substr(hash + 1),
                  "the fragment is everything after the first \"#\"", argument);
  }
}

void check_token(std::string_view fragment) {
  const auto pieces = split_bars(fragment);
  const auto token = note_link::fragment_token(fragment);
  const std::optional<std::string> expected =
      pieces.size() >= 2 ? std::optional(pieces[1]) : std::nullopt;
  fuzz::require(token == expected, "the token is the second \"||\"-separated piece",
                std::string(fragment));
}

// Links built from a note ID of link-safe characters read back as that note
// ID, on the server the link names, with the password and token intact.
void check_round_trip(FuzzedDataProvider& provider) {
  constexpr std::array<std::string_view, 5> kServers = {
      "https://host", "https://host/", "http://127.0.0.1:8080//", "https://Host.Example:443",
      "https://[::1]:444"};
  constexpr std::array<std::string_view, 5> kOrigins = {
      "https://host", "https://host", "http://127.0.0.1:8080", "https://host.example",
      "https://[::1]:444"};
  const std::size_t server = provider.ConsumeIntegralInRange<std::size_t>(0, kServers.size() - 1);
  std::string id = provider.ConsumeRandomLengthString(64);
  std::erase_if(id, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_');
  });
  if (id.empty()) id = "x";
  const std::string password = provider.ConsumeRandomLengthString(64);
  const std::string token = provider.ConsumeRandomLengthString(64);

  const std::string share = note_link::build_share_url(kServers[server], id, password);
  const auto read = note_link::parse_note_ref(share);
  fuzz::require(read && read->note_id == id && read->fragment == password &&
                    read->url_server == kOrigins[server],
                "a share link reads back", share);

  const std::string deletion = note_link::build_delete_url(kServers[server], id, password, token);
  const auto read_deletion = note_link::parse_note_ref(deletion);
  fuzz::require(read_deletion && read_deletion->note_id == id &&
                    read_deletion->fragment == password + "||" + token,
                "a delete link reads back", deletion);
  // "||" inside the password, or a "|" ending it, moves the split.
  if (password.find("||") == std::string::npos && !password.ends_with('|')) {
    const auto pieces = split_bars(token);
    fuzz::require(note_link::fragment_token(*read_deletion->fragment) == pieces[0],
                  "the token reads back up to its own first \"||\"", deletion);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_argument(input);
  check_token(input);
  FuzzedDataProvider provider(data, size);
  check_round_trip(provider);
  return 0;
}
