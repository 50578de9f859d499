#include "store/sqlite_note_store.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <mutex>

#include "sqlite.h"
#include "store/store_errors.h"

namespace server {

namespace {

using app::models::ContentType;

// Schema changes in order; entry N takes a database from user_version N to N + 1.
// Released entries are never edited: a change is a new entry.
constexpr std::array<const char*, 2> kMigrations = {
    R"sql(
CREATE TABLE notes (
  id                  TEXT PRIMARY KEY,
  encrypted_content   TEXT NOT NULL,
  salt                TEXT NOT NULL,
  nonce               TEXT NOT NULL,
  content_type        TEXT NOT NULL CHECK (content_type IN ('markdown', 'plaintext')),
  created_at          INTEGER NOT NULL,
  expires_at          INTEGER,
  view_count          INTEGER NOT NULL DEFAULT 0,
  max_views           INTEGER,
  deletion_token_hash BLOB NOT NULL
);
CREATE INDEX notes_by_expiry ON notes (expires_at) WHERE expires_at IS NOT NULL;

CREATE TABLE tombstones (
  id      TEXT PRIMARY KEY,
  gone_at INTEGER NOT NULL
);
CREATE INDEX tombstones_by_time ON tombstones (gone_at);

CREATE TABLE reports (
  id             TEXT PRIMARY KEY,
  reason         TEXT NOT NULL,
  description    TEXT,
  reporter_email TEXT,
  created_at     INTEGER NOT NULL
);
CREATE TABLE report_notes (
  report_id TEXT NOT NULL REFERENCES reports (id) ON DELETE CASCADE,
  position  INTEGER NOT NULL,
  note_id   TEXT NOT NULL,
  PRIMARY KEY (report_id, position)
);

CREATE TABLE contact_messages (
  id         TEXT PRIMARY KEY,
  name       TEXT NOT NULL,
  email      TEXT NOT NULL,
  subject    TEXT NOT NULL,
  message    TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql",
    // Moderation: a takedown is a tombstone with a reason, kept for good; a
    // report is open until resolved.
    R"sql(
ALTER TABLE tombstones ADD COLUMN takedown_reason TEXT;
ALTER TABLE reports ADD COLUMN resolved_at INTEGER;
)sql",
};

Result<void> migrate(sqlite::Database& db) {
  auto version = db.query_integer("PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*version < 0 || *version > static_cast<std::int64_t>(kMigrations.size())) {
    return fail("database schema version " + std::to_string(*version) +
                " is newer than this program understands (" + std::to_string(kMigrations.size()) +
                ")");
  }
  for (auto next = static_cast<std::size_t>(*version); next < kMigrations.size(); ++next) {
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail(transaction.error());
    if (auto done = db.exec(kMigrations[next]); !done) return done;
    // PRAGMA takes no bound parameters; the number is the program's own.
    if (auto done = db.exec("PRAGMA user_version = " + std::to_string(next + 1)); !done) {
      return done;
    }
    if (auto done = transaction->commit(); !done) return done;
  }
  return {};
}

std::optional<std::int32_t> narrow(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int64_t> widen(std::optional<std::int32_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

void bind_optional_text(sqlite::Statement& statement, int index,
                        const std::optional<std::string>& text) {
  if (text) {
    statement.bind(index, std::string_view(*text));
  } else {
    statement.bind(index, std::optional<std::int64_t>());
  }
}

// Runs the cached statement `sql`, which binds nothing, calling `read` on each row.
template <class Read>
Result<void> select_rows(sqlite::Database& db, std::string_view sql, Read&& read) {
  auto lease = db.cached(sql);
  if (!lease) return fail(lease.error());
  return (**lease).for_each_row(std::forward<Read>(read));
}

class SqliteNoteStore final : public NoteStore {
 public:
  explicit SqliteNoteStore(sqlite::Database db) : db_(std::move(db)) {}

  Result<bool> insert_note(const NoteRecord& note, const TokenHash& token_hash) override;
  Result<ViewOutcome> view_note(std::string_view id, std::int64_t now) override;
  Result<DeleteOutcome> delete_note(std::string_view id, const TokenHash& token_hash,
                                    std::int64_t now) override;
  Result<void> insert_report(const ReportRecord& report) override;
  Result<void> insert_contact(const ContactRecord& contact) override;
  Result<PurgeCounts> purge(std::int64_t now) override;
  Result<void> ping() override;
  Result<std::int64_t> count_notes() override;
  Result<std::int64_t> stored_bytes() override;
  Result<std::vector<ReportRecord>> open_reports() override;
  Result<std::vector<ContactRecord>> contact_messages() override;
  Result<TakedownOutcome> take_down(std::string_view id, std::string_view reason,
                                    std::int64_t now) override;
  Result<bool> resolve_report(std::string_view id, std::int64_t now) override;

 private:
  // Erases note `id` inside the caller's transaction, leaving its tombstone.
  Result<void> retire_note(std::string_view id, std::int64_t now);
  // Whether `id` names a tombstone, inside the caller's transaction.
  Result<bool> has_tombstone(std::string_view id);
  // Moves the write-ahead log into the main file and empties it, so erased
  // ciphertext does not live on in old log frames. Called after a commit
  // that erased content; a failure leaves the log for the next checkpoint.
  void checkpoint();

  std::mutex mutex_;
  sqlite::Database db_;
};

}  // namespace

Result<std::unique_ptr<NoteStore>> open_sqlite_note_store(const std::string& path,
                                                          const StoreSettings& settings) {
  if (!settings.create && path != ":memory:" && !std::filesystem::exists(path)) {
    return fail("database: no such file (only the service creates one)");
  }
  auto db = sqlite::Database::open(path, settings.timeout, settings.create);
  if (!db) return fail(db.error());
  // A service that cannot write fails every note it is sent: better not to start.
  if (db->read_only()) {
    return fail("database: the file can only be read (check its permissions and medium)");
  }
  // Write-ahead logging lets a crash at any point leave the last committed
  // state; synchronous=FULL makes each commit reach the disk before the
  // answer goes out. secure_delete overwrites erased ciphertext in the file.
  auto mode = db->query_text("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal" && path != ":memory:") {
    return fail("database: cannot use write-ahead logging (journal mode is " + *mode + ")");
  }
  if (auto done = db->exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"
                           "PRAGMA secure_delete = ON;");
      !done) {
    return fail(done.error());
  }
  if (auto done = migrate(*db); !done) return fail(done.error());
  return std::unique_ptr<NoteStore>(new SqliteNoteStore(std::move(*db)));
}

namespace {

void SqliteNoteStore::checkpoint() {
  (void)db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<bool> SqliteNoteStore::has_tombstone(std::string_view id) {
  auto lease = db_.cached("SELECT 1 FROM tombstones WHERE id = ?1");
  if (!lease) return fail(lease.error());
  auto& query = **lease;
  query.bind(1, id);
  return query.step();
}

// Runs `sql` with parameters bound by `bind`, a statement returning no rows.
template <class Bind>
Result<void> run(sqlite::Database& db, std::string_view sql, Bind bind) {
  auto lease = db.cached(sql);
  if (!lease) return fail(lease.error());
  bind(**lease);
  return (**lease).run();
}

Result<bool> SqliteNoteStore::insert_note(const NoteRecord& note, const TokenHash& token_hash) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());
  {
    auto lease = db_.cached(
        "SELECT 1 FROM notes WHERE id = ?1 UNION ALL "
        "SELECT 1 FROM tombstones WHERE id = ?1");
    if (!lease) return fail(lease.error());
    auto& taken = **lease;
    taken.bind(1, note.id);
    auto found = taken.step();
    if (!found) return fail(found.error());
    if (*found) return false;
  }
  auto inserted = run(db_,
                      "INSERT INTO notes (id, encrypted_content, salt, nonce, content_type, "
                      "created_at, expires_at, view_count, max_views, deletion_token_hash) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9)",
                      [&](sqlite::Statement& insert) {
                        insert.bind(1, note.id)
                            .bind(2, note.encrypted_content)
                            .bind(3, note.salt)
                            .bind(4, note.nonce)
                            .bind(5, app::models::to_string(note.content_type))
                            .bind(6, note.created_at)
                            .bind(7, note.expires_at)
                            .bind(8, widen(note.max_views))
                            .bind_blob(9, token_hash);
                      });
  if (!inserted) return fail(inserted.error());
  if (auto done = transaction->commit(); !done) return fail(done.error());
  return true;
}

Result<void> SqliteNoteStore::retire_note(std::string_view id, std::int64_t now) {
  auto erased = run(db_, "DELETE FROM notes WHERE id = ?1",
                    [&](sqlite::Statement& erase) { erase.bind(1, id); });
  if (!erased) return erased;
  return run(db_, "INSERT OR REPLACE INTO tombstones (id, gone_at) VALUES (?1, ?2)",
             [&](sqlite::Statement& remember) { remember.bind(1, id).bind(2, now); });
}

// A note without a view limit is still shown when a full disk keeps its
// count from being written: the count only informs, while a limited note's
// count is what keeps it from being shown too often.
Result<ViewOutcome> shown_uncounted(ViewOutcome outcome, Error error) {
  if (error.kind != ErrorKind::storage_full || outcome.note.max_views)
    return fail(std::move(error));
  outcome.status = ViewOutcome::Status::shown;
  outcome.note.view_count -= 1;
  return outcome;
}

Result<ViewOutcome> SqliteNoteStore::view_note(std::string_view id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  ViewOutcome outcome;
  NoteRecord& note = outcome.note;
  // Counted in 64 bits: a note viewed more than 2^31 times keeps working and
  // shows the largest count the record can carry.
  std::int64_t view_count = 0;
  {
    auto lease = db_.cached(
        "SELECT encrypted_content, salt, nonce, content_type, created_at, expires_at, "
        "view_count, max_views FROM notes WHERE id = ?1");
    if (!lease) return fail(lease.error());
    auto& select = **lease;
    select.bind(1, id);
    auto row = select.step();
    if (!row) return fail(row.error());
    if (!*row) {
      auto gone = has_tombstone(id);
      if (!gone) return fail(gone.error());
      outcome.status = *gone ? ViewOutcome::Status::gone : ViewOutcome::Status::missing;
      return outcome;
    }
    note.id = std::string(id);
    note.encrypted_content = select.text(0);
    note.salt = select.text(1);
    note.nonce = select.text(2);
    const auto content_type = app::models::from_string(select.text(3));
    if (!content_type) return fail(stored_type_error(select.text(3)));
    note.content_type = *content_type;
    note.created_at = select.integer(4);
    note.expires_at = select.optional_integer(5);
    view_count = select.integer(6) + 1;
    note.max_views = narrow(select.optional_integer(7));
  }
  note.view_count = static_cast<std::int32_t>(
      std::min<std::int64_t>(view_count, std::numeric_limits<std::int32_t>::max()));

  const bool expired = note.expires_at && now >= *note.expires_at;
  const bool last_view = note.max_views && view_count >= *note.max_views;
  if (expired || last_view) {
    if (auto done = retire_note(id, now); !done) return fail(done.error());
  } else {
    auto counted = run(db_, "UPDATE notes SET view_count = ?2 WHERE id = ?1",
                       [&](sqlite::Statement& count) { count.bind(1, id).bind(2, view_count); });
    if (!counted) return shown_uncounted(std::move(outcome), counted.error());
  }
  if (auto done = transaction->commit(); !done) {
    return expired || last_view ? fail(done.error())
                                : shown_uncounted(std::move(outcome), done.error());
  }
  if (expired || last_view) checkpoint();

  if (expired) return ViewOutcome{ViewOutcome::Status::gone, {}};
  outcome.status = ViewOutcome::Status::shown;
  return outcome;
}

Result<DeleteOutcome> SqliteNoteStore::delete_note(std::string_view id, const TokenHash& token_hash,
                                                   std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  bool expired = false;
  {
    auto lease = db_.cached("SELECT deletion_token_hash, expires_at FROM notes WHERE id = ?1");
    if (!lease) return fail(lease.error());
    auto& select = **lease;
    select.bind(1, id);
    auto row = select.step();
    if (!row) return fail(row.error());
    if (!*row) {
      auto gone = has_tombstone(id);
      if (!gone) return fail(gone.error());
      return *gone ? DeleteOutcome::gone : DeleteOutcome::missing;
    }
    const auto expires_at = select.optional_integer(1);
    expired = expires_at && now >= *expires_at;
    if (!expired && !same_hash(select.blob(0), token_hash)) return DeleteOutcome::wrong_token;
  }

  if (expired) {
    if (auto done = retire_note(id, now); !done) return fail(done.error());
  } else {
    auto erased = run(db_, "DELETE FROM notes WHERE id = ?1",
                      [&](sqlite::Statement& erase) { erase.bind(1, id); });
    if (!erased) return fail(erased.error());
  }
  if (auto done = transaction->commit(); !done) return fail(done.error());
  checkpoint();
  return expired ? DeleteOutcome::gone : DeleteOutcome::deleted;
}

Result<void> SqliteNoteStore::insert_report(const ReportRecord& report) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  auto inserted = run(db_,
                      "INSERT INTO reports (id, reason, description, reporter_email, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      [&](sqlite::Statement& insert) {
                        insert.bind(1, report.id).bind(2, report.reason).bind(5, report.created_at);
                        bind_optional_text(insert, 3, report.description);
                        bind_optional_text(insert, 4, report.reporter_email);
                      });
  if (!inserted) return inserted;

  for (std::size_t position = 0; position < report.note_ids.size(); ++position) {
    auto linked =
        run(db_, "INSERT INTO report_notes (report_id, position, note_id) VALUES (?1, ?2, ?3)",
            [&](sqlite::Statement& link) {
              link.bind(1, report.id)
                  .bind(2, static_cast<std::int64_t>(position))
                  .bind(3, report.note_ids[position]);
            });
    if (!linked) return linked;
  }
  return transaction->commit();
}

Result<void> SqliteNoteStore::insert_contact(const ContactRecord& contact) {
  std::lock_guard lock(mutex_);
  return run(db_,
             "INSERT INTO contact_messages (id, name, email, subject, message, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             [&](sqlite::Statement& insert) {
               insert.bind(1, contact.id)
                   .bind(2, contact.name)
                   .bind(3, contact.email)
                   .bind(4, contact.subject)
                   .bind(5, contact.message)
                   .bind(6, contact.created_at);
             });
}

Result<PurgeCounts> SqliteNoteStore::purge(std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  auto remembered =
      run(db_,
          "INSERT OR REPLACE INTO tombstones (id, gone_at) "
          "SELECT id, ?1 FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1",
          [&](sqlite::Statement& remember) { remember.bind(1, now); });
  if (!remembered) return fail(remembered.error());

  PurgeCounts counts;
  auto erased = run(db_, "DELETE FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1",
                    [&](sqlite::Statement& erase) { erase.bind(1, now); });
  if (!erased) return fail(erased.error());
  counts.expired_notes = db_.changes();

  // Takedowns are never forgotten: their IDs answer "gone" for good.
  auto forgotten =
      run(db_, "DELETE FROM tombstones WHERE gone_at <= ?1 AND takedown_reason IS NULL",
          [&](sqlite::Statement& forget) { forget.bind(1, now - kTombstoneSeconds); });
  if (!forgotten) return fail(forgotten.error());
  counts.forgotten_tombstones = db_.changes();

  if (auto done = transaction->commit(); !done) return fail(done.error());
  if (counts.expired_notes > 0) checkpoint();
  return counts;
}

Result<void> SqliteNoteStore::ping() {
  std::lock_guard lock(mutex_);
  auto one = db_.query_integer("SELECT 1");
  if (!one) return fail(one.error());
  return {};
}

Result<std::int64_t> SqliteNoteStore::count_notes() {
  std::lock_guard lock(mutex_);
  return db_.query_integer("SELECT count(*) FROM notes");
}

Result<std::int64_t> SqliteNoteStore::stored_bytes() {
  std::lock_guard lock(mutex_);
  // The three values are Base64 text: one byte a character.
  return db_.query_integer(
      "SELECT coalesce(sum(length(encrypted_content) + length(salt) + length(nonce)), 0) "
      "FROM notes");
}

Result<std::vector<ReportRecord>> SqliteNoteStore::open_reports() {
  std::lock_guard lock(mutex_);
  std::vector<ReportRecord> reports;
  auto read = select_rows(db_,
                          "SELECT id, reason, description, reporter_email, created_at FROM reports "
                          "WHERE resolved_at IS NULL ORDER BY created_at, id",
                          [&](const sqlite::Statement& row) {
                            reports.push_back(ReportRecord{.id = row.text(0),
                                                           .note_ids = {},
                                                           .reason = row.text(1),
                                                           .description = row.optional_text(2),
                                                           .reporter_email = row.optional_text(3),
                                                           .created_at = row.integer(4)});
                          });
  if (!read) return fail(read.error());
  auto notes_lease =
      db_.cached("SELECT note_id FROM report_notes WHERE report_id = ?1 ORDER BY position");
  if (!notes_lease) return fail(notes_lease.error());
  auto& notes = **notes_lease;
  for (auto& report : reports) {
    notes.reset();
    notes.bind(1, report.id);
    auto linked = notes.for_each_row(
        [&](const sqlite::Statement& row) { report.note_ids.push_back(row.text(0)); });
    if (!linked) return fail(linked.error());
  }
  return reports;
}

Result<std::vector<ContactRecord>> SqliteNoteStore::contact_messages() {
  std::lock_guard lock(mutex_);
  std::vector<ContactRecord> messages;
  auto read =
      select_rows(db_,
                  "SELECT id, name, email, subject, message, created_at FROM contact_messages "
                  "ORDER BY created_at, id",
                  [&](const sqlite::Statement& row) {
                    messages.push_back(ContactRecord{.id = row.text(0),
                                                     .name = row.text(1),
                                                     .email = row.text(2),
                                                     .subject = row.text(3),
                                                     .message = row.text(4),
                                                     .created_at = row.integer(5)});
                  });
  if (!read) return fail(read.error());
  return messages;
}

Result<TakedownOutcome> SqliteNoteStore::take_down(std::string_view id, std::string_view reason,
                                                   std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());
  auto gone = has_tombstone(id);
  if (!gone) return fail(gone.error());
  auto erased = run(db_, "DELETE FROM notes WHERE id = ?1",
                    [&](sqlite::Statement& erase) { erase.bind(1, id); });
  if (!erased) return fail(erased.error());
  const bool had_note = db_.changes() > 0;
  auto recorded =
      run(db_,
          "INSERT INTO tombstones (id, gone_at, takedown_reason) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (id) DO UPDATE SET gone_at = excluded.gone_at, "
          "takedown_reason = excluded.takedown_reason",
          [&](sqlite::Statement& record) { record.bind(1, id).bind(2, now).bind(3, reason); });
  if (!recorded) return fail(recorded.error());
  if (auto done = transaction->commit(); !done) return fail(done.error());
  if (had_note) checkpoint();
  if (had_note) return TakedownOutcome::erased;
  return *gone ? TakedownOutcome::already_gone : TakedownOutcome::unknown;
}

Result<bool> SqliteNoteStore::resolve_report(std::string_view id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto resolved =
      run(db_, "UPDATE reports SET resolved_at = ?2 WHERE id = ?1 AND resolved_at IS NULL",
          [&](sqlite::Statement& resolve) { resolve.bind(1, id).bind(2, now); });
  if (!resolved) return fail(resolved.error());
  return db_.changes() > 0;
}

}  // namespace

}  // namespace server
