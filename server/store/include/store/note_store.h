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
// the database. A store is safe to share between threads. It is seen through
// one narrow interface per kind of user, so that a test double implements
// only what its user calls.
//
// A note whose time is up, or whose last permitted view has just been served,
// leaves the notes table in the same transaction, so its ciphertext is
// erased, and leaves a tombstone of its ID alone, so later requests can still
// tell "gone" from "never existed". Only a hash of each deletion token is kept.

// A completion: told an operation's outcome exactly once, perhaps before the
// call returns, perhaps later on a thread of the store's. It must not wait.
template <class T>
using Done = std::function<void(Result<T>)>;

// What the service's endpoints ask while serving. No call waits on the
// caller's thread for the database or the disk: the store does the work on
// its own threads (or at once, where that needs no waiting) and completes.
// Each outcome is durable before it is told, with one exception: the count
// of a view of a note without a view limit may be written a little later (in
// the next group, or the next batch, within a bounded time), and a crash in
// between may lose it. Arguments are copied, moved or shared in: nothing
// need outlive the call. Every operation ends, with "unavailable" if need be, within the
// store's timeout of reaching it.
class ServingStore {
 public:
  virtual ~ServingStore() = default;

  // Stores a new note with view_count 0; false when its ID is already taken
  // (by a note or a tombstone). The note is shared rather than copied, as
  // its text may be large: the store reads it until `done` is told, and the
  // caller may then change it (give it a new ID, say) and try again.
  virtual void insert_note(std::shared_ptr<const NoteRecord> note, TokenHash token_hash,
                           Done<bool> done) = 0;

  // Asked, with the size of a found note's sealed text, whether the view
  // may go on, before the view is counted and the text read: the answer
  // made of it needs room. Never waits. A view it refuses fails with
  // view_refused() (store_errors.h) and nothing counted.
  using ViewGate = std::function<bool(std::size_t text_bytes)>;

  // Counts one view of note `id` at time `now`, atomically: a note reaching
  // its view limit is shown this once and erased. An empty `gate` lets
  // every view go on.
  virtual void view_note(std::string id, std::int64_t now, ViewGate gate,
                         Done<ViewOutcome> done) = 0;

  // Deletes note `id` if `token_hash` is the hash of its deletion token.
  virtual void delete_note(std::string id, TokenHash token_hash, std::int64_t now,
                           Done<DeleteOutcome> done) = 0;

  // Keeps an abuse report until an operator resolves it.
  virtual void insert_report(ReportRecord report, Done<void> done) = 0;

  // Keeps a message for the operator.
  virtual void insert_contact(ContactRecord contact, Done<void> done) = 0;
};

// What an operator's commands ask. These calls wait for their answer on the
// caller's thread, which is a command's or a background thread's.
class ModerationStore {
 public:
  virtual ~ModerationStore() = default;

  // Reports not yet resolved, oldest first.
  virtual Result<std::vector<ReportRecord>> open_reports() = 0;

  // Every contact message, oldest first.
  virtual Result<std::vector<ContactRecord>> contact_messages() = 0;

  // Erases note `id` for `reason` and makes its ID answer "gone" for good.
  virtual Result<TakedownOutcome> take_down(std::string_view id, std::string_view reason,
                                            std::int64_t now) = 0;

  // Marks report `id` resolved at `now`; false when no open report has that ID.
  virtual Result<bool> resolve_report(std::string_view id, std::int64_t now) = 0;

  // Erases every note expired at `now` and forgets tombstones past their
  // time, unless another instance is purging right now.
  virtual Result<PurgeCounts> purge(std::int64_t now) = 0;
};

// What the service's watcher asks, from a thread of its own, waiting.
class WatchedStore {
 public:
  virtual ~WatchedStore() = default;

  // Succeeds when the database answers a trivial query.
  virtual Result<void> ping() = 0;

  // How many notes are stored (live or not yet purged).
  virtual Result<std::int64_t> count_notes() = 0;

  // The bytes of sealed content, salt and nonce of every stored note.
  virtual Result<std::int64_t> stored_bytes() = 0;
};

// What `admin copy` asks of the two stores it copies between, waiting.
class CopyingStore {
 public:
  virtual ~CopyingStore() = default;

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

// A backend: every interface above, over one database.
class NoteStore : public ServingStore,
                  public ModerationStore,
                  public WatchedStore,
                  public CopyingStore {};

}  // namespace server
