#pragma once

// The JSON records exchanged between the client and the note service. Field
// names are the JSON keys; fields are declared in wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace models {

// How a note's text is meant to be shown.
enum class ContentType { markdown, plaintext };

// Body of POST /api/v1/notes.
struct CreateNoteRequest {
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
  ContentType content_type = ContentType::markdown;
  std::optional<std::uint32_t> expires_in_days;
  std::optional<std::int32_t> max_views;
  bool operator==(const CreateNoteRequest&) const = default;
};

// Body of DELETE /api/v1/notes/<id>.
struct DeleteNoteRequest {
  std::string deletion_token;
  bool operator==(const DeleteNoteRequest&) const = default;
};

// Body of POST /api/v1/reports.
struct AbuseReportRequest {
  std::vector<std::string> note_ids;
  std::string reason;
  std::optional<std::string> description;
  std::optional<std::string> reporter_email;
  bool operator==(const AbuseReportRequest&) const = default;
};

// Body of POST /api/v1/contact.
struct ContactRequest {
  std::string name;
  std::string email;
  std::string subject;
  std::string message;
  bool operator==(const ContactRequest&) const = default;
};

// Answer to a note creation.
struct CreateNoteResponse {
  std::string id;
  std::optional<std::string> deletion_token;
  bool operator==(const CreateNoteResponse&) const = default;
};

// Answer to a note fetch.
struct NoteResponse {
  std::string id;
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
  ContentType content_type = ContentType::markdown;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::int32_t view_count = 0;
  std::optional<std::int32_t> max_views;
  std::string image_token;
  std::int64_t image_token_expires = 0;
  bool deletable = false;
  bool operator==(const NoteResponse&) const = default;
};

// Answer to an abuse report.
struct AbuseReportResponse {
  std::string id;
  std::string message;
  bool operator==(const AbuseReportResponse&) const = default;
};

// Answer to a contact-form message.
struct ContactResponse {
  std::string message;
  bool operator==(const ContactResponse&) const = default;
};

// Body of a failed request.
struct ApiError {
  std::string error;
  std::string code;
  bool operator==(const ApiError&) const = default;
};

// The wire name of a content type: "markdown" or "plaintext".
std::string_view to_string(ContentType type);

// The content type `name` names exactly, or nothing.
std::optional<ContentType> from_string(std::string_view name);

// Compact JSON for a record: every field in declaration order, absent
// optionals as null, only the escapes JSON requires.
std::string write(const CreateNoteRequest& record);
std::string write(const DeleteNoteRequest& record);
std::string write(const AbuseReportRequest& record);
std::string write(const ContactRequest& record);
std::string write(const CreateNoteResponse& record);
std::string write(const NoteResponse& record);
std::string write(const AbuseReportResponse& record);
std::string write(const ContactResponse& record);
std::string write(const ApiError& record);

// Reads a whole body as the record T (any of the nine records above). No
// partial record is ever returned; the error's message says why the body did
// not read and where ("... at line L column C").
template <class T>
Result<T> read(std::string_view body);

// read() of a body the caller gives up: the record's largest text may take
// over the body's memory instead of being copied out of it.
template <class T>
Result<T> read_owned(std::string&& body);

}  // namespace models
