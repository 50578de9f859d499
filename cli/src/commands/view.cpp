#include "commands/view.h"

#include <ostream>

#include "build_config.h"
#include "client.h"
#include "commands/note_argument.h"
#include "commands/output.h"
#include "commands/terminal_text.h"
#include "core/secret.h"
#include "crypto.h"
#include "note_link.h"
#include "platform/output_file.h"
#include "platform/url_redaction.h"

namespace commands::view {

namespace {

Result<void> save_to_file(std::ostream& err, const std::string& path, std::string_view text) {
  auto written = files::write_file(path, text);
  if (!written) {
    auto& failure = written.error();
    if (failure.stage == files::WriteStage::create) {
      return fail(with_context("Failed to create output file: " + path, std::move(failure.error)));
    }
    return fail(with_context("Failed to write to output file", std::move(failure.error)));
  }
  err << kCheckMark << "Note decrypted and saved to: " << path << '\n' << std::flush;
  return {};
}

// Opens the note with `password`. A delete link's fragment is
// "<password>||<token>": when the whole fragment does not open the note, its
// part before the first "||" is tried, so a delete link views the note
// instead of using up a view for nothing. A password holding "||" still opens
// on the first try.
Result<std::string> open_with(const std::string& password, bool from_link,
                              const app::models::NoteResponse& note) {
  auto text = crypto::open_note(password, note.encrypted_content, note.salt, note.nonce);
  const std::size_t bars = password.find("||");
  if (text || !from_link || bars == std::string::npos) return text;
  std::string head = password.substr(0, bars);
  auto retried = crypto::open_note(head, note.encrypted_content, note.salt, note.nonce);
  wipe(head);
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
  // Fetching may use up the note's last view: a text with nowhere to go
  // must fail before that.
  if (!args.output) {
    if (auto writable = require_stdout(context); !writable) {
      wipe(*password);
      return writable;
    }
  }

  client::ApiClient api(server, context.make_transport());
  auto note = api.get_note(ref->note_id);
  if (!note) {
    wipe(*password);
    return fail(std::move(note.error()));
  }
  auto text = open_with(*password, from_link, *note);
  wipe(*password);
  if (!text) return fail(std::move(text.error()));

  auto delivered =
      args.output ? save_to_file(context.err, *args.output, *text) : print_result(context, *text);
  wipe(*text);
  return delivered;
}

}  // namespace commands::view
