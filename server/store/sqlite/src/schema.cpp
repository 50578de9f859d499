#include "schema.h"

#include <array>
#include <string>

#include "store/stored_values.h"

namespace server::sqlite {

namespace {

// Schema changes in order; entry N takes a database from user_version N to N + 1.
// Released entries are never edited: a change is a new entry.
constexpr std::array<const char*, 3> kMigrations = {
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
    // View counts apart from the notes: changing a column of a note's row
    // writes the whole row again, content and all. A note without a row here
    // has its count in its own row, where notes copied in bring theirs.
    R"sql(
CREATE TABLE note_views (
  note_id    TEXT PRIMARY KEY REFERENCES notes (id) ON DELETE CASCADE,
  view_count INTEGER NOT NULL
) WITHOUT ROWID;

-- The bytes the notes hold, kept as they come and go: summing them from the
-- notes would read every note's content. (CAST AS BLOB counts bytes where
-- length() of text would count characters one by one.)
CREATE TABLE stored_bytes (
  only  INTEGER PRIMARY KEY CHECK (only = 1),
  bytes INTEGER NOT NULL
);
INSERT INTO stored_bytes (only, bytes)
  SELECT 1, coalesce(sum(length(CAST(encrypted_content AS BLOB)) + length(salt) + length(nonce)), 0)
  FROM notes;
CREATE TRIGGER stored_bytes_in AFTER INSERT ON notes BEGIN
  UPDATE stored_bytes SET bytes = bytes + length(CAST(NEW.encrypted_content AS BLOB))
    + length(NEW.salt) + length(NEW.nonce);
END;
CREATE TRIGGER stored_bytes_out AFTER DELETE ON notes BEGIN
  UPDATE stored_bytes SET bytes = bytes - length(CAST(OLD.encrypted_content AS BLOB))
    - length(OLD.salt) - length(OLD.nonce);
END;
)sql",
};

}  // namespace

Result<void> migrate(Database& db) {
  auto version = db.query_integer("PRAGMA user_version");
  if (!version) return fail(version.error());
  auto first = migrations_needed(*version, kMigrations.size());
  if (!first) return fail(first.error());
  for (auto next = *first; next < kMigrations.size(); ++next) {
    auto transaction = Transaction::begin(db);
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

}  // namespace server::sqlite
