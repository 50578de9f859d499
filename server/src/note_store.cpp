/*
 * Keeps notes, reports and contact messages in SQLite through prepared statements. open sets the
 * connection up and migrates the schema before a store exists; after that each operation takes the
 * one mutex, since all of them share a single connection. A note is a row in notes until it
 * expires, uses up its views or is deleted by its owner; the first two leave a row in tombstones,
 * the last leaves nothing. Errors travel back as Result values, and a path that returns before
 * commit has not made its changes durable.
 */
#include "note_store.h"

#include <array>

namespace server {

namespace {

using app::models::ContentType;

// Schema changes in order; entry N takes a database from user_version N to N + 1.
// Released entries are never edited: a change is a new entry.
constexpr std::array<const char*, 1> kMigrations = {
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
};

// Brings the schema up to date from the number SQLite stores in user_version, which is 0 in a new
// database. With one entry in the list, version 0 runs entry 0 and becomes 1, version 1 skips the
// loop, and version 2 is refused before anything is written.
Result<void> migrate(sqlite::Database& db) {
  auto version = db.query_integer("PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*version < 0 || *version > static_cast<std::int64_t>(kMigrations.size())) {
    return fail("database schema version " + std::to_string(*version) +
                " is newer than this program understands (" + std::to_string(kMigrations.size()) +
                ")");
  }
  for (auto next = static_cast<std::size_t>(*version); next < kMigrations.size(); ++next) {
    // One transaction per step holds both the schema change and its new version number. A crash
    // between the two therefore cannot leave tables that the next start would try to create again.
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

// The cast does not check the range. It relies on max_views having been written from a 32-bit
// value by insert_note.
std::optional<std::int32_t> narrow(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int64_t> widen(std::optional<std::int32_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

// Binds the text, or NULL when there is none, so an absent field stays distinct from an empty
// string in the database.
void bind_optional_text(sqlite::Statement& statement, int index,
                        const std::optional<std::string>& text) {
  if (text) {
    statement.bind(index, std::string_view(*text));
  } else {
    // An empty optional integer serves to bind NULL; the column's text type does not matter, as
    // NULL has no type of its own.
    statement.bind(index, std::optional<std::int64_t>());
  }
}

// Whether `id` names a tombstone, inside the caller's transaction.
Result<bool> has_tombstone(sqlite::Database& db, std::string_view id) {
  auto query = db.prepare("SELECT 1 FROM tombstones WHERE id = ?1");
  if (!query) return fail(query.error());
  query->bind(1, id);
  return query->step();
}

}  // namespace

Result<std::unique_ptr<NoteStore>> NoteStore::open(const std::string& path) {
  auto db = sqlite::Database::open(path);
  if (!db) return fail(db.error());
  // Write-ahead logging lets a crash at any point leave the last committed
  // state; synchronous=FULL makes each commit reach the disk before the
  // answer goes out. secure_delete overwrites erased ciphertext in the file.
  auto mode = db->query_text("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal" && path != ":memory:") {
    return fail("database: cannot use write-ahead logging (journal mode is " + *mode + ")");
  }
  // These settings belong to the connection, not the file, so they are made at each open. They
  // must come before migrate, because SQLite ignores a change of foreign_keys inside a
  // transaction. Without foreign_keys the REFERENCES and CASCADE clauses of report_notes would
  // have no effect.
  if (auto done = db->exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"
                           "PRAGMA secure_delete = ON;");
      !done) {
    return fail(done.error());
  }
  if (auto done = migrate(*db); !done) return fail(done.error());
  // The constructor is private, which std::make_unique could not reach, hence the plain new.
  return std::unique_ptr<NoteStore>(new NoteStore(std::move(*db)));
}

Result<bool> NoteStore::insert_note(const NoteRecord& note, const TokenHash& token_hash) {
  // Declared before the transaction and so destroyed after it: the lock is held until the
  // transaction object is gone, and no other thread can slip a statement into it.
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  // A tombstoned ID counts as taken too, so a link that answers "gone" cannot start showing a
  // different note. The ID becomes free again once purge forgets the tombstone.
  auto taken = db_.prepare(
      "SELECT 1 FROM notes WHERE id = ?1 UNION ALL "
      "SELECT 1 FROM tombstones WHERE id = ?1");
  if (!taken) return fail(taken.error());
  taken->bind(1, note.id);
  auto found = taken->step();
  if (!found) return fail(found.error());
  if (*found) return false;

  auto insert = db_.prepare(
      "INSERT INTO notes (id, encrypted_content, salt, nonce, content_type, created_at, "
      "expires_at, view_count, max_views, deletion_token_hash) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9)");
  if (!insert) return fail(insert.error());
  insert->bind(1, note.id)
      .bind(2, note.encrypted_content)
      .bind(3, note.salt)
      .bind(4, note.nonce)
      .bind(5, app::models::to_string(note.content_type))
      .bind(6, note.created_at)
      .bind(7, note.expires_at)
      .bind(8, widen(note.max_views))
      .bind_blob(9, token_hash);
  if (auto done = insert->run(); !done) return fail(done.error());
  if (auto done = transaction->commit(); !done) return fail(done.error());
  return true;
}

// Takes no lock and opens no transaction: callers already hold mutex_, which is not recursive, and
// must commit afterwards. Deletion and tombstone then take effect together.
Result<void> NoteStore::retire_note(std::string_view id, std::int64_t now) {
  auto erase = db_.prepare("DELETE FROM notes WHERE id = ?1");
  if (!erase) return fail(erase.error());
  erase->bind(1, id);
  if (auto done = erase->run(); !done) return done;
  // OR REPLACE renews the time if a tombstone for this ID already exists, where a plain INSERT
  // would fail on the primary key.
  auto remember = db_.prepare("INSERT OR REPLACE INTO tombstones (id, gone_at) VALUES (?1, ?2)");
  if (!remember) return fail(remember.error());
  remember->bind(1, id).bind(2, now);
  return remember->run();
}

Result<ViewOutcome> NoteStore::view_note(std::string_view id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  auto select = db_.prepare(
      "SELECT encrypted_content, salt, nonce, content_type, created_at, expires_at, view_count, "
      "max_views FROM notes WHERE id = ?1");
  if (!select) return fail(select.error());
  select->bind(1, id);
  auto row = select->step();
  if (!row) return fail(row.error());

  ViewOutcome outcome;
  if (!*row) {
    auto gone = has_tombstone(db_, id);
    if (!gone) return fail(gone.error());
    outcome.status = *gone ? ViewOutcome::Status::gone : ViewOutcome::Status::missing;
    return outcome;
  }

  NoteRecord& note = outcome.note;
  note.id = std::string(id);
  note.encrypted_content = select->text(0);
  note.salt = select->text(1);
  note.nonce = select->text(2);
  // The CHECK on the column admits just these two words, so whatever is not "plaintext" is
  // "markdown".
  note.content_type =
      select->text(3) == "plaintext" ? ContentType::plaintext : ContentType::markdown;
  note.created_at = select->integer(4);
  note.expires_at = select->optional_integer(5);
  // The count includes the view being served. The mutex keeps another thread using this store from
  // reading the same old count before the new one is written.
  note.view_count = static_cast<std::int32_t>(select->integer(6)) + 1;
  note.max_views = narrow(select->optional_integer(7));

  const bool expired = note.expires_at && now >= *note.expires_at;
  // With max_views 3, stored counts 0 and 1 give 2 at most and the note stays; stored count 2
  // gives 3, so the note is retired while its content, already copied into `note`, is still
  // returned. Without max_views the count has no limit.
  const bool last_view = note.max_views && note.view_count >= *note.max_views;
  if (expired || last_view) {
    if (auto done = retire_note(id, now); !done) return fail(done.error());
  } else {
    auto count = db_.prepare("UPDATE notes SET view_count = ?2 WHERE id = ?1");
    if (!count) return fail(count.error());
    count->bind(1, id).bind(2, std::int64_t{note.view_count});
    if (auto done = count->run(); !done) return fail(done.error());
  }
  if (auto done = transaction->commit(); !done) return fail(done.error());

  // Expiry outweighs a last view. A fresh outcome is returned because the other one already
  // carries the content of the expired note.
  if (expired) return ViewOutcome{ViewOutcome::Status::gone, {}};
  outcome.status = ViewOutcome::Status::shown;
  return outcome;
}

Result<DeleteOutcome> NoteStore::delete_note(std::string_view id, const TokenHash& token_hash,
                                             std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  auto select = db_.prepare("SELECT deletion_token_hash, expires_at FROM notes WHERE id = ?1");
  if (!select) return fail(select.error());
  select->bind(1, id);
  auto row = select->step();
  if (!row) return fail(row.error());
  if (!*row) {
    auto gone = has_tombstone(db_, id);
    if (!gone) return fail(gone.error());
    return *gone ? DeleteOutcome::gone : DeleteOutcome::missing;
  }

  // Expiry is checked before the token, so an expired note answers gone whatever token is sent.
  // The retirement has to be committed here, as this path returns early.
  const auto expires_at = select->optional_integer(1);
  if (expires_at && now >= *expires_at) {
    if (auto done = retire_note(id, now); !done) return fail(done.error());
    if (auto done = transaction->commit(); !done) return fail(done.error());
    return DeleteOutcome::gone;
  }
  // Returns before any write, leaving the note as it was.
  if (!same_hash(select->blob(0), token_hash)) return DeleteOutcome::wrong_token;

  // Deletes directly instead of through retire_note, so no tombstone remains: a repeated request
  // finds the note missing, and its ID may be used again.
  auto erase = db_.prepare("DELETE FROM notes WHERE id = ?1");
  if (!erase) return fail(erase.error());
  erase->bind(1, id);
  if (auto done = erase->run(); !done) return fail(done.error());
  if (auto done = transaction->commit(); !done) return fail(done.error());
  return DeleteOutcome::deleted;
}

Result<void> NoteStore::insert_report(const ReportRecord& report) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  auto insert = db_.prepare(
      "INSERT INTO reports (id, reason, description, reporter_email, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(insert.error());
  // The report row goes in before its links, since report_notes.report_id refers to it and the
  // foreign key is checked as each link is inserted.
  insert->bind(1, report.id).bind(2, report.reason).bind(5, report.created_at);
  bind_optional_text(*insert, 3, report.description);
  bind_optional_text(*insert, 4, report.reporter_email);
  if (auto done = insert->run(); !done) return done;

  // The index is stored as position, which keeps the order of the list and lets the same note ID
  // appear twice. note_id has no foreign key, so a report may name a note that is already erased.
  for (std::size_t position = 0; position < report.note_ids.size(); ++position) {
    auto link =
        db_.prepare("INSERT INTO report_notes (report_id, position, note_id) VALUES (?1, ?2, ?3)");
    if (!link) return fail(link.error());
    link->bind(1, report.id)
        .bind(2, static_cast<std::int64_t>(position))
        .bind(3, report.note_ids[position]);
    if (auto done = link->run(); !done) return done;
  }
  return transaction->commit();
}

Result<void> NoteStore::insert_contact(const ContactRecord& contact) {
  std::lock_guard lock(mutex_);
  // A single statement needs no explicit transaction: SQLite commits it by itself.
  auto insert = db_.prepare(
      "INSERT INTO contact_messages (id, name, email, subject, message, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return fail(insert.error());
  insert->bind(1, contact.id)
      .bind(2, contact.name)
      .bind(3, contact.email)
      .bind(4, contact.subject)
      .bind(5, contact.message)
      .bind(6, contact.created_at);
  return insert->run();
}

Result<PurgeCounts> NoteStore::purge(std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());

  // Must run before the DELETE, which removes the rows it reads. Both use the same condition and
  // the same `now`, so the notes erased are exactly those given tombstones. A note expiring at
  // 1000 is included when now is 1000, matching the test in view_note.
  auto remember = db_.prepare(
      "INSERT OR REPLACE INTO tombstones (id, gone_at) "
      "SELECT id, ?1 FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1");
  if (!remember) return fail(remember.error());
  remember->bind(1, now);
  if (auto done = remember->run(); !done) return fail(done.error());

  PurgeCounts counts;
  auto erase = db_.prepare("DELETE FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1");
  if (!erase) return fail(erase.error());
  erase->bind(1, now);
  if (auto done = erase->run(); !done) return fail(done.error());
  // Read before the next DELETE runs, because the number describes the latest one.
  counts.expired_notes = db_.changes();

  auto forget = db_.prepare("DELETE FROM tombstones WHERE gone_at <= ?1");
  if (!forget) return fail(forget.error());
  // Tombstones go once they are 2,592,000 seconds (30 days) old. Those written above carry `now`
  // itself and so survive this pass.
  forget->bind(1, now - kTombstoneSeconds);
  if (auto done = forget->run(); !done) return fail(done.error());
  counts.forgotten_tombstones = db_.changes();

  if (auto done = transaction->commit(); !done) return fail(done.error());
  return counts;
}

}  // namespace server
