#include "commands/create.h"

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "commands/message_marks.h"
#include "core/protocol.h"
#include "core/secret.h"
#include "core/terminal_text.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "links/note_link.h"
#include "models/models.h"
#include "output.h"
#include "platform/files.h"
#include "platform/unicode_text.h"
#include "url/url.h"

namespace commands::create {

namespace {

using models::ContentType;

// Bytes read from a file or a pipe become the note only when they are text.
Result<std::string> as_text(Result<std::string> bytes, std::string context) {
  if (!bytes) return fail(with_context(std::move(context), std::move(bytes.error())));
  if (!utf8::is_valid(*bytes)) {
    wipe(*bytes);
    return fail(with_context(std::move(context), make_error("stream did not contain valid UTF-8")));
  }
  return bytes;
}

Result<std::string> read_content(const Context& context, Args& args) {
  if (args.file) return as_text(files::read_file(*args.file), "Failed to read file: " + *args.file);
  if (args.content) return std::move(*args.content);
  return as_text(context.read_stdin(), "Failed to read from stdin");
}

Result<ContentType> parse_content_type(std::string_view text) {
  const std::string lowered = unicode_text::to_lower(text);
  if (lowered == "markdown") return ContentType::markdown;
  if (lowered == "plaintext") return ContentType::plaintext;
  return fail("Invalid content type. Use 'markdown' or 'plaintext'");
}

// Zero means "not set" on the wire.
template <class T>
std::optional<T> unless_zero(T value) {
  return value == 0 ? std::nullopt : std::optional<T>(value);
}

// The links and secrets printed once the service has stored the note.
struct CreatedNote {
  std::string id;
  std::string password;
  std::optional<std::string> deletion_token;
  std::string share_url;
  std::optional<std::string> delete_url;
};

std::string text_form(const CreatedNote& note) {
  std::string out =
      "Note created successfully!\n\nNote ID: " + note.id + "\nPassword: " + note.password + "\n";
  if (note.deletion_token) out += "Deletion Token: " + *note.deletion_token + "\n";
  out += "\nShare this URL:\n" + note.share_url + "\n";
  if (note.delete_url) out += "\nURL with delete access:\n" + *note.delete_url + "\n";
  out +=
      "\nIMPORTANT: The password is embedded in the URL fragment (after #)\n"
      "           Save it securely - it cannot be recovered!\n";
  return out;
}

std::string json_form(const CreatedNote& note) {
  nlohmann::json out = nlohmann::json::object();  // keys come out sorted
  if (note.delete_url) out["delete_url"] = *note.delete_url;
  if (note.deletion_token) out["deletion_token"] = *note.deletion_token;
  out["id"] = note.id;
  out["password"] = note.password;
  out["url"] = note.share_url;
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Refuses an answer whose links would not work: an empty note ID, an ID or
// token holding control characters, or an ID that the share link does not
// read back as (one holding "#", "?", "/", white space...). Printing such
// links with status 0 would report a lost note as a success. The link is read
// back on the server's origin, as a base path is no part of the note ID.
Result<void> check_links(std::string_view server, const models::CreateNoteResponse& answer,
                         std::string_view password) {
  if (answer.id.empty()) return fail("the note ID is empty");
  if (terminal_text::has_controls(answer.id) ||
      (answer.deletion_token && terminal_text::has_controls(*answer.deletion_token))) {
    return fail("the note ID or deletion token holds control characters");
  }
  const auto base = url::parse(server);
  std::string link =
      note_link::build_share_url(base ? base->origin() : std::string(server), answer.id, password);
  auto read_back = note_link::parse_note_ref(link);
  wipe(link);
  const bool leads_back = read_back && read_back->note_id == answer.id;
  if (read_back && read_back->fragment) wipe(*read_back->fragment);  // the password
  // A "/" reads back, but the ID would then name another path of the service.
  if (!leads_back || answer.id.find('/') != std::string::npos) {
    return fail("the note ID does not make a share link that leads back to it");
  }
  return {};
}

}  // namespace

Result<void> execute(const Context& context, Args args, std::string_view server) {
  auto content = read_content(context, args);
  if (!content) return fail(std::move(content.error()));
  // The plaintext is wiped on every way out, refusals of the flags included.
  const WipeOnExit wipe_content(*content);
  if (content->empty()) return fail("Content cannot be empty");
  auto content_type = parse_content_type(args.content_type);
  if (!content_type) return fail(std::move(content_type.error()));
  const std::uint32_t expires = args.expires.value_or(0);
  if (expires != 0 && !protocol::is_allowed_expiry(expires)) {
    return fail("Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30");
  }
  const std::int32_t max_views = args.max_views.value_or(0);
  if (max_views != 0 && !protocol::is_allowed_view_limit(max_views)) {
    return fail("Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5");
  }
  // The note's password is printed only on standard output: with nowhere to
  // print it, storing the note would lose it.
  if (auto writable = require_stdout(context); !writable) return writable;

  // Sealing takes the plaintext over and wipes it.
  auto sealed = crypto::seal_note_in_place(std::move(*content), args.password);
  if (args.password) wipe(*args.password);
  if (!sealed) return fail(std::move(sealed.error()));
  // Until it moves into the note below, on every way out.
  const WipeOnExit wipe_sealed_password(sealed->password);

  client::ApiClient api(server, context.make_transport());
  models::CreateNoteRequest request{{},
                                    std::move(sealed->salt),
                                    std::move(sealed->nonce),
                                    *content_type,
                                    unless_zero(expires),
                                    unless_zero(max_views)};
  auto response = api.create_note(request, sealed->sealed);
  if (!response) return fail(std::move(response.error()));

  if (auto usable = check_links(server, *response, sealed->password); !usable) {
    return fail(with_context("Failed to parse create note response", std::move(usable.error())));
  }

  CreatedNote note{response->id, std::move(sealed->password), response->deletion_token, {}, {}};
  note.share_url = note_link::build_share_url(server, note.id, note.password);
  if (note.deletion_token) {
    note.delete_url =
        note_link::build_delete_url(server, note.id, note.password, *note.deletion_token);
  }
  std::string result = args.output == "json" ? json_form(note) : text_form(note);
  auto printed = print_result(context, result);
  // Each of these carries the password, which is printed and needed no more.
  for (std::string* secret : {&result, &note.password, &note.share_url}) wipe(*secret);
  if (note.delete_url) wipe(*note.delete_url);
  return printed;
}

}  // namespace commands::create
