/*
 * Decides whether an incoming note, abuse report or contact request is acceptable, answering
 * std::nullopt when it is and the text of the first problem when it isn't. The three check
 * overloads share the helpers of the unnamed namespace, which put the field's name at the front of
 * their messages. Nothing is modified or kept between calls, and the order of the tests decides
 * which problem is reported for a record that has several.
 */
#include "api/validation.h"

#include <algorithm>
#include <array>
#include <expected>
#include <string_view>

#include "core/base64.h"
#include "core/protocol.h"

namespace server {

namespace {

// An empty text counts as blank too, since std::all_of is true for an empty range. Only these six
// ASCII characters count, so a lone no-break space passes as non-blank.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Within `limit` bytes, and free of U+0000, which no store keeps alike
// (PostgreSQL's text refuses it) and no person types.
std::optional<std::string> check_length(std::string_view field, std::string_view text,
                                        std::size_t limit) {
  if (text.find('\0') != std::string_view::npos) {
    return std::string(field) + " cannot contain U+0000";
  }
  // The limit itself is allowed and counts bytes: 320 ASCII letters fit in 320, but only 160
  // letters that take two bytes each in UTF-8.
  if (text.size() <= limit) return std::nullopt;
  return std::string(field) + " is longer than " + std::to_string(limit) + " bytes";
}

std::optional<std::string> check_required(std::string_view field, std::string_view text,
                                          std::size_t limit) {
  // Blankness is tested first, so 400 spaces are reported as empty and not as too long.
  if (is_blank(text)) return std::string(field) + " cannot be empty";
  return check_length(field, text, limit);
}

// The number of bytes `text` encodes, or why it is not strict padded Base64.
std::expected<std::size_t, std::string> decoded_size(std::string_view field,
                                                     std::string_view text) {
  auto size = base64::decoded_size(text);
  if (!size) return std::unexpected(std::string(field) + " is not valid Base64: " + size.error());
  return *size;
}

using protocol::kNonceBytes;
using protocol::kSaltBytes;
using protocol::kTagBytes;

}  // namespace

std::optional<std::string> check(const app::models::CreateNoteRequest& request) {
  auto content = decoded_size("encrypted_content", request.encrypted_content);
  if (!content) return content.error();
  // The comparison uses decoded bytes, not characters: 24 characters ending in "==" encode 16.
  if (*content < kTagBytes) {
    return "encrypted_content must encode at least " + std::to_string(kTagBytes) + " bytes";
  }
  auto salt = decoded_size("salt", request.salt);
  if (!salt) return salt.error();
  if (*salt != kSaltBytes) return "salt must encode " + std::to_string(kSaltBytes) + " bytes";
  auto nonce = decoded_size("nonce", request.nonce);
  if (!nonce) return nonce.error();
  if (*nonce != kNonceBytes) return "nonce must encode " + std::to_string(kNonceBytes) + " bytes";
  // The first operand asks whether a value is present, so an expiry of 0 still reaches the allowed
  // list while an absent one skips it. The choices in the message are written by hand and must
  // follow protocol::is_allowed_expiry.
  if (request.expires_in_days && !protocol::is_allowed_expiry(*request.expires_in_days)) {
    return "expires_in_days must be null, 1, 3, 7 or 30";
  }
  if (request.max_views && !protocol::is_allowed_view_limit(*request.max_views)) {
    return "max_views must be null, 1, 3 or 5";
  }
  return std::nullopt;
}

std::optional<std::string> check(const app::models::AbuseReportRequest& request) {
  if (request.note_ids.empty() || request.note_ids.size() > kMaxReportedNotes) {
    return "note_ids must name between 1 and " + std::to_string(kMaxReportedNotes) + " notes";
  }
  for (const auto& id : request.note_ids) {
    if (id.empty()) return "note_ids cannot hold an empty ID";
    // Tested ahead of check_length to get its own wording, which leaves the call below only the
    // search for U+0000.
    if (id.size() > kMaxNoteIdLength) {
      return "note_ids holds an ID longer than " + std::to_string(kMaxNoteIdLength) + " bytes";
    }
    if (auto problem = check_length("note_ids", id, kMaxNoteIdLength)) return problem;
  }
  if (auto problem = check_required("reason", request.reason, kMaxShortText)) return problem;
  if (request.description) {
    if (auto problem = check_length("description", *request.description, kMaxLongText)) {
      return problem;
    }
  }
  if (request.reporter_email) {
    if (auto problem = check_length("reporter_email", *request.reporter_email, kMaxShortText)) {
      return problem;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check(const app::models::ContactRequest& request) {
  // Pointers spare copying the texts and stay valid because the request outlives the call.
  const std::array<std::pair<std::string_view, const std::string*>, 4> fields = {{
      {"name", &request.name},
      {"email", &request.email},
      {"subject", &request.subject},
      {"message", &request.message},
  }};
  for (const auto& [field, text] : fields) {
    const std::size_t limit = field == "message" ? kMaxLongText : kMaxShortText;
    if (auto problem = check_required(field, *text, limit)) return problem;
  }
  return std::nullopt;
}

}  // namespace server
