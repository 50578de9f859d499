/*
 * Checks note, abuse report and contact records and reports through Result: an empty success, or a
 * failure holding the message for the first problem met. Each check overload runs its tests from
 * top to bottom and leaves at the first failure, so moving a test changes which message a client
 * gets. The helpers take the field's name and build the message around it, and a failure from one
 * of them is passed on without further wording.
 */
#include "api/validation.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/base64.h"
#include "core/protocol.h"

namespace server {

namespace {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Within `limit` bytes, and free of U+0000, which no store keeps alike
// (PostgreSQL's text refuses it) and no person types.
Result<void> check_length(std::string_view field, std::string_view text, std::size_t limit) {
  // Searched before the length is compared, so an overlong text that also holds U+0000 is refused
  // for the character.
  if (text.find('\0') != std::string_view::npos) {
    return fail(std::string(field) + " cannot contain U+0000");
  }
  if (text.size() <= limit) return {};
  return fail(std::string(field) + " is longer than " + std::to_string(limit) + " bytes");
}

Result<void> check_required(std::string_view field, std::string_view text, std::size_t limit) {
  // NUL is not among the blank characters, so a text of nothing but U+0000 gets past this line and
  // is refused by check_length.
  if (is_blank(text)) return fail(std::string(field) + " cannot be empty");
  return check_length(field, text, limit);
}

// The number of bytes `text` encodes, or why it is not strict padded Base64.
Result<std::size_t> decoded_size(std::string_view field, std::string_view text) {
  auto size = base64::decoded_size(text);
  if (!size) return fail(std::string(field) + " is not valid Base64: " + size.error());
  return *size;
}

// Strict padded Base64 of exactly `bytes` bytes.
Result<void> check_encoded_size(std::string_view field, std::string_view text, std::size_t bytes) {
  auto size = decoded_size(field, text);
  // The error already names the field. It is wrapped again only because a Result<std::size_t> is
  // not the Result<void> returned here.
  if (!size) return fail(std::move(size.error()));
  // Exact in both directions: for a 16-byte salt, 15 and 17 bytes are both refused.
  if (*size != bytes) {
    return fail(std::string(field) + " must encode " + std::to_string(bytes) + " bytes");
  }
  return {};
}

using protocol::kNonceBytes;
using protocol::kSaltBytes;
using protocol::kTagBytes;

}  // namespace

Result<void> check(const models::CreateNoteRequest& request) {
  auto content = decoded_size("encrypted_content", request.encrypted_content);
  if (!content) return fail(std::move(content.error()));
  // Only a minimum applies, as the ciphertext grows with the note; a bare tag of exactly kTagBytes
  // is accepted.
  if (*content < kTagBytes) {
    return fail("encrypted_content must encode at least " + std::to_string(kTagBytes) + " bytes");
  }
  if (auto salt = check_encoded_size("salt", request.salt, kSaltBytes); !salt) return salt;
  if (auto nonce = check_encoded_size("nonce", request.nonce, kNonceBytes); !nonce) return nonce;
  if (request.expires_in_days && !protocol::is_allowed_expiry(*request.expires_in_days)) {
    return fail("expires_in_days must be null, 1, 3, 7 or 30");
  }
  // A present 0 or -1 is a value like any other and goes to is_allowed_view_limit; only an absent
  // limit skips the test.
  if (request.max_views && !protocol::is_allowed_view_limit(*request.max_views)) {
    return fail("max_views must be null, 1, 3 or 5");
  }
  return {};
}

Result<void> check(const models::AbuseReportRequest& request) {
  // Entries are counted as sent, so an ID listed twice counts twice. 100 entries pass and 101
  // don't.
  if (request.note_ids.empty() || request.note_ids.size() > kMaxReportedNotes) {
    return fail("note_ids must name between 1 and " + std::to_string(kMaxReportedNotes) + " notes");
  }
  for (const auto& id : request.note_ids) {
    if (id.empty()) return fail("note_ids cannot hold an empty ID");
    if (id.size() > kMaxNoteIdLength) {
      return fail("note_ids holds an ID longer than " + std::to_string(kMaxNoteIdLength) +
                  " bytes");
    }
    if (auto checked = check_length("note_ids", id, kMaxNoteIdLength); !checked) return checked;
  }
  if (auto checked = check_required("reason", request.reason, kMaxShortText); !checked) {
    return checked;
  }
  // Optional texts go to check_length, not check_required, so a description that is present but
  // empty or blank is accepted.
  if (request.description) {
    if (auto checked = check_length("description", *request.description, kMaxLongText); !checked) {
      return checked;
    }
  }
  if (request.reporter_email) {
    // The last test's result is the answer for the whole record, so a test added below this block
    // would be skipped whenever an e-mail is given.
    return check_length("reporter_email", *request.reporter_email, kMaxShortText);
  }
  return {};
}

Result<void> check(const models::ContactRequest& request) {
  // The order of the entries is the order of checking: with both name and message blank, name is
  // reported.
  const std::array<std::pair<std::string_view, const std::string*>, 4> fields = {{
      {"name", &request.name},
      {"email", &request.email},
      {"subject", &request.subject},
      {"message", &request.message},
  }};
  for (const auto& [field, text] : fields) {
    // Fields other than "message" get the short limit, so a new long text has to be named here as
    // well as listed above.
    const std::size_t limit = field == "message" ? kMaxLongText : kMaxShortText;
    if (auto checked = check_required(field, *text, limit); !checked) return checked;
  }
  return {};
}

}  // namespace server
