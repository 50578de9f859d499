#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace note_link {

// What one note-ID-or-URL argument names.
struct NoteRef {
  // The note ID; never empty when taken from a URL.
  std::string note_id;
  // Everything after the argument's first "#", as typed; absent without "#".
  std::optional<std::string> fragment;
  // The origin of the URL the argument was read as; absent for a plain ID.
  std::optional<std::string> url_server;

  // Field-wise equality.
  bool operator==(const NoteRef&) const = default;
};

// Why an argument could not be read: a URL that does not parse, or a URL with
// no note ID in its path.
enum class NoteRefFailure { invalid_url, missing_note_id };

// An argument that could not be read.
struct NoteRefError {
  NoteRefFailure kind;
  // The URL parser's message, or "Could not extract note ID from URL".
  std::string message;

  // Field-wise equality.
  bool operator==(const NoteRefError&) const = default;
};

// `<server>/view/<note_id>#<password>`, with the server's trailing "/"
// removed and nothing escaped.
std::string build_share_url(std::string_view server, std::string_view note_id,
                            std::string_view password);

// The share link followed by "||" and the deletion token.
std::string build_delete_url(std::string_view server, std::string_view note_id,
                             std::string_view password, std::string_view token);

// Reads a plain note ID or a link: the fragment is cut at the first "#"
// before anything else; a head holding "://" is parsed as a URL whose path,
// without its leading "/view/" and "/" characters, is the note ID.
std::expected<NoteRef, NoteRefError> parse_note_ref(std::string_view argument);

// The deletion token of a fragment: the text between its first and second
// "||", or nothing when it holds no "||".
std::optional<std::string> fragment_token(std::string_view fragment);

// Writes the three-line warning to `err` when `url_server` is present and
// differs from `server`, trailing "/" aside.
void warn_server_mismatch(std::ostream& err, const std::optional<std::string>& url_server,
                          std::string_view server, std::string_view warning_prefix,
                          std::string_view second_line);

// The flag's value when given, else the link's; writes `notice` and a line
// feed to `err` when both are given.
std::optional<std::string> prefer_flag(std::ostream& err, std::optional<std::string> flag_value,
                                       std::optional<std::string> link_value,
                                       std::string_view notice);

}  // namespace note_link
