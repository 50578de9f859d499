/*
 * Tests the fields of note, abuse-report and contact requests and gives the first problem found as
 * text, or nullopt when there is none. Each check() overload runs its tests in a fixed order and
 * returns at the first failure, so a request with several faults reports one. Sealed values are
 * judged by the byte count their Base64 encodes, plain text by its length in bytes. Nothing here
 * keeps state or changes the request.
 */
#include "validation.h"

#include <algorithm>
#include <array>
#include <expected>
#include <string_view>

#include "platform/base64.h"

namespace server {

namespace {

// Empty text counts as blank, since all_of holds over an empty range. Just these six ASCII
// characters are blank, whatever the locale; a UTF-8 no-break space is not.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::optional<std::string> check_length(std::string_view field, std::string_view text,
                                        std::size_t limit) {
  // The limit is inclusive and counts bytes, not characters: "é" in UTF-8 uses up two.
  if (text.size() <= limit) return std::nullopt;
  return std::string(field) + " is longer than " + std::to_string(limit) + " bytes";
}

std::optional<std::string> check_required(std::string_view field, std::string_view text,
                                          std::size_t limit) {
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

// An absent value passes; a present one must equal a listed choice, so 2 is refused although it
// lies between 1 and 3.
template <class T, std::size_t N>
bool allowed(const std::optional<T>& value, const std::array<T, N>& choices) {
  return !value || std::find(choices.begin(), choices.end(), *value) != choices.end();
}

// The error texts in check() spell out these choices and those of kViewLimits by hand, so change
// both together.
constexpr std::array<std::uint32_t, 4> kExpiryDays = {1, 3, 7, 30};
constexpr std::array<std::int32_t, 3> kViewLimits = {1, 3, 5};
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 24;

}  // namespace

std::optional<std::string> check(const app::models::CreateNoteRequest& request) {
  auto content = decoded_size("encrypted_content", request.encrypted_content);
  if (!content) return content.error();
  // This compares decoded bytes: 16 bytes arrive as 24 Base64 characters, padding included, and
  // just pass.
  if (*content < kTagBytes) {
    return "encrypted_content must encode at least " + std::to_string(kTagBytes) + " bytes";
  }
  auto salt = decoded_size("salt", request.salt);
  if (!salt) return salt.error();
  if (*salt != kSaltBytes) return "salt must encode " + std::to_string(kSaltBytes) + " bytes";
  auto nonce = decoded_size("nonce", request.nonce);
  if (!nonce) return nonce.error();
  if (*nonce != kNonceBytes) return "nonce must encode " + std::to_string(kNonceBytes) + " bytes";
  if (!allowed(request.expires_in_days, kExpiryDays)) {
    return "expires_in_days must be null, 1, 3, 7 or 30";
  }
  if (!allowed(request.max_views, kViewLimits)) return "max_views must be null, 1, 3 or 5";
  return std::nullopt;
}

std::optional<std::string> check(const app::models::AbuseReportRequest& request) {
  if (request.note_ids.empty() || request.note_ids.size() > kMaxReportedNotes) {
    return "note_ids must name between 1 and " + std::to_string(kMaxReportedNotes) + " notes";
  }
  // The count was bounded above, so this loop runs at most kMaxReportedNotes times. Repeated IDs
  // are accepted.
  for (const auto& id : request.note_ids) {
    if (id.empty()) return "note_ids cannot hold an empty ID";
    if (id.size() > kMaxNoteIdLength) {
      return "note_ids holds an ID longer than " + std::to_string(kMaxNoteIdLength) + " bytes";
    }
  }
  if (auto problem = check_required("reason", request.reason, kMaxShortText)) return problem;
  // Optional fields get the length test alone, so a present but blank description passes, unlike a
  // blank reason.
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
  // The pointers borrow the request's strings, which avoids copying them, and the array's order
  // decides which field is reported first.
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
