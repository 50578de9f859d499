/*
 * Builds share and deletion links and takes them apart again. An argument is split into note ID,
 * fragment and origin; the token is then searched for in the fragment, and the last two functions
 * settle what the link says against the command-line values. No state is kept between calls, and
 * warnings go to the stream the caller passes.
 */
#include "links/note_link.h"

#include "url/url.h"

namespace note_link {

using url::without_trailing_slashes;

std::string build_share_url(std::string_view server, std::string_view note_id,
                            std::string_view password) {
  // A server value ending in "/" would give "//view/", whose note ID would
  // not read back the same.
  std::string link(without_trailing_slashes(server));
  link += "/view/";
  link += note_id;
  link += '#';
  link += password;
  return link;
}

// The token reads back through fragment_token only if the password holds no "||", because the
// first one found ends the password.
std::string build_delete_url(std::string_view server, std::string_view note_id,
                             std::string_view password, std::string_view token) {
  std::string link = build_share_url(server, note_id, password);
  link += "||";
  link += token;
  return link;
}

std::expected<NoteRef, NoteRefError> parse_note_ref(std::string_view argument) {
  NoteRef ref;
  std::string_view head = argument;
  if (const std::size_t hash = argument.find('#'); hash != std::string_view::npos) {
    head = argument.substr(0, hash);
    ref.fragment.emplace(argument.substr(hash + 1));
  }
  if (head.find("://") == std::string_view::npos) {
    ref.note_id = head;
    return ref;
  }
  const auto url = url::parse(head);
  if (!url) return std::unexpected(NoteRefError{NoteRefFailure::invalid_url, url.error().message});
  // Prefixes are stripped repeatedly, 6 being the length of "/view/": "/view//view/x" becomes
  // "/view/x", then "x". A trailing "/" stays part of the ID.
  std::string_view path = url->pathname();
  while (path.starts_with("/view/")) path.remove_prefix(6);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) {
    return std::unexpected(
        NoteRefError{NoteRefFailure::missing_note_id, "Could not extract note ID from URL"});
  }
  ref.note_id = path;
  ref.url_server = url->origin();
  return ref;
}

std::optional<std::string> fragment_token(std::string_view fragment) {
  const std::size_t first = fragment.find("||");
  if (first == std::string_view::npos) return std::nullopt;
  // The start is at most the fragment's length, so "pw||" yields an empty token rather than none.
  const std::string_view rest = fragment.substr(first + 2);
  return std::string(rest.substr(0, rest.find("||")));
}

void warn_server_mismatch(std::ostream& err, const std::optional<std::string>& url_server,
                          std::string_view server, std::string_view warning_prefix,
                          std::string_view second_line) {
  if (!url_server) return;
  // The rest is compared as text, so a differing letter case or a spelled-out default port counts
  // as another server.
  if (without_trailing_slashes(*url_server) == without_trailing_slashes(server)) return;
  err << warning_prefix << "Warning: URL contains server '" << *url_server
      << "' but using --server value '" << server << "'\n"
      << second_line << server << "\n\n";
}

std::optional<std::string> prefer_flag(std::ostream& err, std::optional<std::string> flag_value,
                                       std::optional<std::string> link_value,
                                       std::string_view notice) {
  // Being present is what counts: an empty flag value still wins over the link's.
  if (!flag_value) return link_value;
  if (link_value) err << notice << '\n';
  return flag_value;
}

}  // namespace note_link
