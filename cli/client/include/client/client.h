#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "models/models.h"
#include "platform/http.h"

namespace client {

// The program's one way to the note service: one request per operation,
// each answer turned into its record or into the error the user reads.
class ApiClient {
 public:
  // Keeps `server` without its trailing "/" characters as the base URL.
  explicit ApiClient(std::string_view server);
  // The same over a given transport, so tests can see and script the exchanges.
  ApiClient(std::string_view server, std::unique_ptr<http::Transport> transport);

  // POST /api/v1/notes.
  Result<models::CreateNoteResponse> create_note(const models::CreateNoteRequest& request);
  // POST /api/v1/notes of `fields` with the Base64 text of `sealed` as its
  // encrypted_content (the one in `fields` is ignored), encoded while it is
  // sent: the same bytes as create_note of the whole record.
  Result<models::CreateNoteResponse> create_note(const models::CreateNoteRequest& fields,
                                                 std::string_view sealed);
  // GET /api/v1/notes/<id>; the ID is put into the URL as given.
  Result<models::NoteResponse> get_note(std::string_view note_id);
  // DELETE /api/v1/notes/<id>; the token travels only in the JSON body.
  Result<void> delete_note(std::string_view note_id, std::string_view deletion_token);
  // POST /api/v1/reports.
  Result<models::AbuseReportResponse> report_abuse(const models::AbuseReportRequest& request);
  // POST /api/v1/contact.
  Result<models::ContactResponse> contact(const models::ContactRequest& request);

 private:
  std::string base_url_;
  std::unique_ptr<http::Transport> transport_;
};

}  // namespace client
