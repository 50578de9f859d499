#pragma once

// The records the store tests write: a note and a contact message whose
// values every backend keeps as they are, at one fixed time.

#include <cstdint>
#include <string>

#include "store/note_store.h"

namespace server {

inline constexpr std::int64_t kNow = 1'700'000'000;

inline NoteRecord sample_note(std::string id,
                              std::string content = "c2VhbGVkIGNvbnRlbnQgb2YgYSBub3Rl") {
  return NoteRecord{
      .id = std::move(id),
      .encrypted_content = std::move(content),
      .salt = "AAECAwQFBgcICQoLDA0ODw==",
      .nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
      .content_type = models::ContentType::plaintext,
      .created_at = kNow,
  };
}

inline ContactRecord sample_contact(std::string id = "contact-1") {
  return ContactRecord{.id = std::move(id),
                       .name = "Ann",
                       .email = "ann@example.org",
                       .subject = "Hi",
                       .message = "Hello",
                       .created_at = kNow};
}

}  // namespace server
