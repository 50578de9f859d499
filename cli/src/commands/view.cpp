#include "commands/view.h"

#include <iostream>

#include "build_config.h"
#include "client.h"
#include "commands/note_argument.h"
#include "commands/output.h"
#include "commands/terminal_text.h"
#include "core/secret.h"
#include "crypto.h"
#include "note_link.h"
#include "platform/files.h"

namespace commands::view {

namespace {

Result<void> save_to_file(const std::string& path, std::string_view text) {
  auto written = files::write_file(path, text);
  if (!written) {
    auto& failure = written.error();
    if (failure.stage == files::WriteStage::create) {
      return fail(with_context("Failed to create output file: " + path, std::move(failure.error)));
    }
    return fail(with_context("Failed to write to output file", std::move(failure.error)));
  }
  std::cerr << kCheckMark << "Note decrypted and saved to: " << path << '\n' << std::flush;
  return {};
}

}  // namespace

Result<void> execute(Args args, std::string_view server) {
  auto ref = read_note_argument(args.id);
  if (!ref) return fail(std::move(ref.error()));
  note_link::warn_server_mismatch(std::cerr, ref->url_server, server, kWarningSign,
                                  "   The note will be fetched from: ");
  auto password = note_link::prefer_flag(std::cerr, std::move(args.password),
                                         std::move(ref->fragment), kPasswordFlagNotice);
  if (!password) {
    return fail(
        std::string("Password required. Provide via --password flag or include in URL fragment "
                    "(e.g., ") +
        kDefaultServer + "/view/abc123#password)");
  }

  client::ApiClient api(server);
  auto note = api.get_note(ref->note_id);
  if (!note) {
    wipe(*password);
    return fail(std::move(note.error()));
  }
  auto text = crypto::open_note(*password, note->encrypted_content, note->salt, note->nonce);
  wipe(*password);
  if (!text) return fail(std::move(text.error()));

  auto delivered = args.output ? save_to_file(*args.output, *text) : print_result(*text);
  wipe(*text);
  return delivered;
}

}  // namespace commands::view
