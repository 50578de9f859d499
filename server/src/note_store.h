#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models.h"
#include "core/error.h"
#include "sqlite.h"
#include "tokens.h"

namespace server {

// A note as the service keeps it and shows it. The three sealed values are
// kept exactly as the client sent them.
struct NoteRecord {
  std::string id;
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
  app::models::ContentType content_type = app::models::ContentType::markdown;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at = std::nullopt;
  std::int32_t view_count = 0;
  std::optional<std::int32_t> max_views = std::nullopt;

  bool operator==(const NoteRecord&) const = default;
};

// An abuse report as received.
struct ReportRecord {
  std::string id;
  std::vector<std::string> note_ids;
  std::string reason;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> reporter_email = std::nullopt;
  std::int64_t created_at = 0;
};

// A contact-form message as received.
struct ContactRecord {
  std::string id;
  std::string name;
  std::string email;
  std::string subject;
  std::string message;
  std::int64_t created_at = 0;
};

// What a view found.
struct ViewOutcome {
  enum class Status {
    shown,    // `note` holds the note with this view counted
    gone,     // expired or used up: its content is erased
    missing,  // never existed, deleted by its owner, or forgotten
  };
  Status status = Status::missing;
  NoteRecord note;
};

// What a deletion found.
enum class DeleteOutcome { deleted, wrong_token, gone, missing };

// What one purge removed.
struct PurgeCounts {
  std::int64_t expired_notes = 0;
  std::int64_t forgotten_tombstones = 0;
};

// How long the ID of an expired or used-up note still answers "gone" rather
// than "not found".
inline constexpr std::int64_t kTombstoneSeconds = 30 * 24 * 60 * 60;

// Notes, reports and contact messages in one SQLite database. Every operation
// is one transaction, committed durably before it returns; the store is safe
// to share between threads (operations run one at a time).
//
// A note whose time is up, or whose last permitted view has just been served,
// leaves the notes table at once, so its ciphertext is erased, and leaves a
// tombstone of its ID alone, so later requests can still tell "gone" from
// "never existed".
class NoteStore {
 public:
  // Opens the database at `path` (":memory:" for a private in-memory one),
  // creating or migrating its schema.
  static Result<std::unique_ptr<NoteStore>> open(const std::string& path);

  // Stores a new note with view_count 0; false when its ID is already taken.
  Result<bool> insert_note(const NoteRecord& note, const TokenHash& token_hash);

  // Counts one view of note `id` at time `now`, atomically: a note reaching
  // its view limit is shown this once and erased.
  Result<ViewOutcome> view_note(std::string_view id, std::int64_t now);

  // Deletes note `id` if `token_hash` is the hash of its deletion token.
  Result<DeleteOutcome> delete_note(std::string_view id, const TokenHash& token_hash,
                                    std::int64_t now);

  // Stores a report.
  Result<void> insert_report(const ReportRecord& report);

  // Stores a contact message.
  Result<void> insert_contact(const ContactRecord& contact);

  // Erases every note expired at `now` and forgets tombstones past their time.
  Result<PurgeCounts> purge(std::int64_t now);

 private:
  explicit NoteStore(sqlite::Database db) : db_(std::move(db)) {}

  // Erases note `id` inside the caller's transaction, leaving its tombstone.
  Result<void> retire_note(std::string_view id, std::int64_t now);

  std::mutex mutex_;
  sqlite::Database db_;
};

}  // namespace server
