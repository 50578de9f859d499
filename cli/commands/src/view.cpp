#include "commands/view.h"

#include <optional>
#include <ostream>

#include "build_config.h"
#include "client/client.h"
#include "commands/message_marks.h"
#include "core/secret.h"
#include "crypto/crypto.h"
#include "links/note_link.h"
#include "note_argument.h"
#include "output.h"
#include "platform/output_file.h"
#include "url/redaction.h"

namespace commands::view {

namespace {

// Opens the output file before anything is fetched: a one-view note must
// not be spent on a path that cannot be written.
Result<files::OutputFile> open_output(const std::string& path) {
  auto opened = files::OutputFile::open(path);
  if (!opened) {
    return fail(with_context("Failed to create output file: " + path, std::move(opened.error())));
  }
  return opened;
}

Result<void> save_to_file(std::ostream& err, files::OutputFile& file, const std::string& path,
                          std::string_view text) {
  if (auto written = file.write(text); !written) {
    return fail(with_context("Failed to write to output file", std::move(written.error())));
  }
  err << kCheckMark << "Note decrypted and saved to: " << path << '\n' << std::flush;
  return {};
}

// Opens the note with `password`. A delete link's fragment is
// "<password>||<token>": when the whole fragment does not open the note, its
// part before the first "||" is tried, so a delete link views the note
// instead of using up a view for nothing. A password holding "||" still opens
// on the first try.
// The sealed content is opened in its own buffer; only a link that may need
// the second try keeps a copy for it.
Result<std::string> open_with(const std::string& password, bool from_link,
                              models::NoteResponse& note) {
  const std::size_t bars = password.find("||");
  if (!from_link || bars == std::string::npos) {
    return crypto::open_note(password, std::move(note.encrypted_content), note.salt, note.nonce);
  }
  auto text = crypto::open_note(password, note.encrypted_content, note.salt, note.nonce);
  if (text) return text;
  std::string head = password.substr(0, bars);
  const WipeOnExit wipe_head(head);
  auto retried = crypto::open_note(head, std::move(note.encrypted_content), note.salt, note.nonce);
  return retried ? std::move(retried) : std::move(text);
}

}  // namespace

Result<void> execute(const Context& context, Args args, std::string_view server) {
  auto ref = read_note_argument(args.id);
  if (!ref) return fail(std::move(ref.error()));
  note_link::warn_server_mismatch(context.err, ref->url_server, redact_password(server),
                                  kWarningSign, "   The note will be fetched from: ");
  const bool from_link = !args.password && ref->fragment;
  auto password = note_link::prefer_flag(context.err, std::move(args.password),
                                         std::move(ref->fragment), kPasswordFlagNotice);
  if (!password) {
    return fail(
        std::string("Password required. Provide via --password flag or include in URL fragment "
                    "(e.g., ") +
        kDefaultServer + "/view/abc123#password)");
  }
  const WipeOnExit wipe_password(*password);
  // Fetching may use up the note's last view: a text with nowhere to go
  // must fail before that.
  std::optional<files::OutputFile> output_file;
  if (args.output) {
    auto opened = open_output(*args.output);
    if (!opened) return fail(std::move(opened.error()));
    output_file.emplace(std::move(*opened));
  } else if (auto writable = require_stdout(context); !writable) {
    return writable;
  }

  client::ApiClient api(server, context.make_transport());
  auto note = api.get_note(ref->note_id);
  if (!note) return fail(std::move(note.error()));
  auto text = open_with(*password, from_link, *note);
  if (!text) return fail(std::move(text.error()));

  auto delivered = output_file ? save_to_file(context.err, *output_file, *args.output, *text)
                               : print_result(context, *text);
  wipe(*text);
  return delivered;
}

}  // namespace commands::view
