#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/models.h"
#include "store/token_hash.h"

namespace server {

// A note as the service keeps it and shows it. The three sealed values are
// kept exactly as the client sent them.
struct NoteRecord {
  std::string id;
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
  models::ContentType content_type = models::ContentType::markdown;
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

  bool operator==(const ReportRecord&) const = default;
};

// A contact-form message as received.
struct ContactRecord {
  std::string id;
  std::string name;
  std::string email;
  std::string subject;
  std::string message;
  std::int64_t created_at = 0;

  bool operator==(const ContactRecord&) const = default;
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
  // A large note's sealed text, shared read-only by the views of it in
  // flight; `note.encrypted_content` is then empty.
  std::shared_ptr<const std::string> shared_text;

  // The sealed text of a shown note, wherever it is held.
  const std::string& text() const { return shared_text ? *shared_text : note.encrypted_content; }
};

// What a deletion found.
enum class DeleteOutcome { deleted, wrong_token, gone, missing };

// What one purge removed.
struct PurgeCounts {
  std::int64_t expired_notes = 0;
  std::int64_t forgotten_tombstones = 0;
  bool skipped = false;  // another instance was purging: nothing was done
};

// What a moderator's takedown found. Either way the ID answers "gone" from
// then on, and is never forgotten.
enum class TakedownOutcome { erased, already_gone, unknown };

// Every kept row of a store, as `admin copy` moves them between stores.
enum class CopyTable { notes, tombstones, reports, contacts };

struct StoredNote {
  NoteRecord note;
  TokenHash token_hash{};
};

struct TombstoneRecord {
  std::string id;
  std::int64_t gone_at = 0;
  std::optional<std::string> takedown_reason = std::nullopt;
};

struct StoredReport {
  ReportRecord report;
  std::optional<std::int64_t> resolved_at = std::nullopt;
};

// Rows of one table; only the vector of that table is filled.
struct CopyBatch {
  std::vector<StoredNote> notes;
  std::vector<TombstoneRecord> tombstones;
  std::vector<StoredReport> reports;
  std::vector<ContactRecord> contacts;

  std::size_t size() const {
    return notes.size() + tombstones.size() + reports.size() + contacts.size();
  }
};

// How long the ID of an expired or used-up note still answers "gone" rather
// than "not found".
inline constexpr std::int64_t kTombstoneSeconds = 30 * 24 * 60 * 60;

// How a backend is opened.
struct StoreSettings {
  // Longest a statement, or a wait for another session's lock, may take
  // before it fails as "database unavailable".
  std::chrono::milliseconds timeout{5000};
  // False: a database that does not exist yet is refused, not created.
  bool create = true;
  // True for a service instance: for as long as the store is open it holds
  // what open_elsewhere() looks for, so that `admin copy` finds it running.
  bool serving = false;
};

// Notes, reports and contact messages, kept by one of two backends: an
// SQLite file (one process) or a PostgreSQL database (any number of service
// instances at once). Every operation is atomic across all instances sharing
// the database, and durable before it returns, with one exception: a view of
// a note without a view limit may return before its count is on disk (the
// SQLite backend writes it in a later group commit, which a crash may lose).
// A store is safe to share between threads.
//
// A note whose time is up, or whose last permitted view has just been served,
// leaves the notes table in the same transaction, so its ciphertext is
// erased, and leaves a tombstone of its ID alone, so later requests can still
// tell "gone" from "never existed". Only a hash of each deletion token is kept.
class NoteStore {
 public:
  virtual ~NoteStore() = default;

  // Stores a new note with view_count 0; false when its ID is already taken.
  virtual Result<bool> insert_note(const NoteRecord& note, const TokenHash& token_hash) = 0;
  // Like insert_note, but tells `done` what it found, perhaps later and on
  // another thread; `note` and `token_hash` must live until then. Unless
  // inserts_without_waiting(), it answers before it returns and may wait.
  virtual void insert_note_then(const NoteRecord& note, const TokenHash& token_hash,
                                std::function<void(Result<bool>)> done) {
    done(insert_note(note, token_hash));
  }
  // Whether insert_note_then returns at once, without waiting for the disk.
  virtual bool inserts_without_waiting() const { return false; }

  // Asked, with the size of a found note's sealed text, whether the view
  // may go on, before the view is counted and the text read: the answer
  // made of it needs room. A view it refuses fails with nothing counted.
  using ViewGate = std::function<bool(std::size_t text_bytes)>;

  // Counts one view of note `id` at time `now`, atomically: a note reaching
  // its view limit is shown this once and erased. An empty `gate` lets
  // every view go on.
  virtual Result<ViewOutcome> view_note(std::string_view id, std::int64_t now,
                                        const ViewGate& gate) = 0;
  Result<ViewOutcome> view_note(std::string_view id, std::int64_t now) {
    return view_note(id, now, {});
  }
  // Like view_note, but tells `done` what it found, perhaps later and on
  // another thread, where `gate` is called too. Where waiting is forbidden
  // (core/waiting.h) it tells ErrorKind::would_wait for a view it could
  // only make by waiting.
  virtual void view_note_then(std::string_view id, std::int64_t now, ViewGate gate,
                              std::function<void(Result<ViewOutcome>)> done) {
    done(view_note(id, now, gate));
  }

  // Deletes note `id` if `token_hash` is the hash of its deletion token.
  virtual Result<DeleteOutcome> delete_note(std::string_view id, const TokenHash& token_hash,
                                            std::int64_t now) = 0;

  // Keeps an abuse report until an operator resolves it (open_reports,
  // resolve_report).
  virtual Result<void> insert_report(const ReportRecord& report) = 0;

  // Keeps a message for the operator (contact_messages).
  virtual Result<void> insert_contact(const ContactRecord& contact) = 0;

  // Erases every note expired at `now` and forgets tombstones past their
  // time, unless another instance is purging right now.
  virtual Result<PurgeCounts> purge(std::int64_t now) = 0;

  // Succeeds when the database answers a trivial query.
  virtual Result<void> ping() = 0;

  // How many notes are stored (live or not yet purged).
  virtual Result<std::int64_t> count_notes() = 0;

  // The bytes of sealed content, salt and nonce of every stored note.
  virtual Result<std::int64_t> stored_bytes() = 0;

  // Reports not yet resolved, oldest first.
  virtual Result<std::vector<ReportRecord>> open_reports() = 0;

  // Every contact message, oldest first.
  virtual Result<std::vector<ContactRecord>> contact_messages() = 0;

  // Erases note `id` for `reason` and makes its ID answer "gone" for good.
  virtual Result<TakedownOutcome> take_down(std::string_view id, std::string_view reason,
                                            std::int64_t now) = 0;

  // Marks report `id` resolved at `now`; false when no open report has that ID.
  virtual Result<bool> resolve_report(std::string_view id, std::int64_t now) = 0;

  // Up to `limit` rows of `table` whose IDs sort after `after_id`, in ID
  // order, as kept (view counts, token hashes, resolved reports included).
  virtual Result<CopyBatch> read_rows(CopyTable table, std::string_view after_id,
                                      std::size_t limit) = 0;

  // Writes `rows` in one transaction, leaving alone every row whose ID is
  // already kept; gives how many were new. Writing the same rows twice is
  // harmless, which makes an interrupted copy safe to run again.
  virtual Result<std::int64_t> write_rows(const CopyBatch& rows) = 0;

  // Whether another process has this database open right now (a service
  // instance, or another `admin copy` into it). Once it says no, the store
  // keeps the database to itself against the next one to ask.
  virtual Result<bool> open_elsewhere() = 0;
};

}  // namespace server
