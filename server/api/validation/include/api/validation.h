#pragma once

// The service's checks on request records that parsed as JSON of the right
// shape: sizes, allowed values and non-blank texts. Each check fails with
// the first problem found, its message worded for the client, and succeeds
// when the record is acceptable. No text may hold U+0000.

#include <cstddef>

#include "core/error.h"
#include "models/models.h"

namespace server {

// Size limits on stored texts, in bytes.
inline constexpr std::size_t kMaxReportedNotes = 100;
inline constexpr std::size_t kMaxNoteIdLength = 256;
inline constexpr std::size_t kMaxShortText = 320;   // reason, name, e-mail, subject
inline constexpr std::size_t kMaxLongText = 10000;  // description, message

// Sealed content, salt and nonce must be strict padded Base64 of a sealed
// text (at least its 16-byte tag), 16 and 24 bytes; expiry and view limit
// must be absent or one of the offered values.
Result<void> check(const models::CreateNoteRequest& request);

// Nothing: any token is simply compared with the stored hash.
inline Result<void> check(const models::DeleteNoteRequest&) {
  return {};
}

// One to kMaxReportedNotes non-empty note IDs and a non-blank reason.
Result<void> check(const models::AbuseReportRequest& request);

// Four non-blank texts.
Result<void> check(const models::ContactRequest& request);

}  // namespace server
