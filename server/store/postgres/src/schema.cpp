/*
 * Creates and upgrades the PostgreSQL schema, and lists the SQL that serving connections run
 * against it. migrate compares the version kept in quorrel_schema with the length of kMigrations
 * and runs the entries in between. The second entry puts counting a view and deleting a note into
 * database functions, so check and change happen together on the server, and the statement list
 * merely calls them. migrate has to succeed before those statements are prepared, because they
 * name tables and functions that the entries create. A note retired by expiry or by its last view
 * leaves a row in tombstones, and while that row exists create_note refuses the ID.
 */
#include "schema.h"

#include <string>

#include "store/stored_values.h"

namespace server::pg {

namespace {

// Advisory lock key, fixed for every instance of this program, for migrating
// the schema.
constexpr std::int64_t kMigrationLock = 0x71756f7272656c01;

// Schema changes in order; entry N takes a database from version N to N + 1.
// Released entries are never edited: a change is a new entry.
constexpr std::array<const char*, 2> kMigrations = {
    R"sql(
CREATE TABLE notes (
  id                  TEXT PRIMARY KEY,
  encrypted_content   TEXT NOT NULL,
  salt                TEXT NOT NULL,
  nonce               TEXT NOT NULL,
  content_type        TEXT NOT NULL CHECK (content_type IN ('markdown', 'plaintext')),
  created_at          BIGINT NOT NULL,
  expires_at          BIGINT,
  view_count          BIGINT NOT NULL DEFAULT 0,
  max_views           BIGINT,
  deletion_token_hash BYTEA NOT NULL
);
CREATE INDEX notes_by_expiry ON notes (expires_at) WHERE expires_at IS NOT NULL;

CREATE TABLE tombstones (
  id              TEXT PRIMARY KEY,
  gone_at         BIGINT NOT NULL,
  takedown_reason TEXT
);
CREATE INDEX tombstones_by_time ON tombstones (gone_at) WHERE takedown_reason IS NULL;

CREATE TABLE reports (
  id             TEXT PRIMARY KEY,
  reason         TEXT NOT NULL,
  description    TEXT,
  reporter_email TEXT,
  created_at     BIGINT NOT NULL,
  resolved_at    BIGINT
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
  created_at BIGINT NOT NULL
);
)sql",
    // A durable view and a deletion, each one statement: the view counted
    // and, on its last permitted view, the note retired; the deletion
    // checked and done. Concurrent callers on any instance queue on the
    // note's row, and each sees what the one before left.
    R"sql(
CREATE FUNCTION quorrel_count_view(wanted_id TEXT, now_at BIGINT, text_below BIGINT)
RETURNS TABLE (outcome TEXT, note_text TEXT, note_salt TEXT, note_nonce TEXT, note_type TEXT,
               note_created_at BIGINT, note_expires_at BIGINT, note_view_count BIGINT,
               note_max_views BIGINT)
LANGUAGE plpgsql AS $$
DECLARE
  text_bytes BIGINT;
BEGIN
  UPDATE notes AS n SET view_count = n.view_count + 1
   WHERE n.id = wanted_id AND (n.expires_at IS NULL OR n.expires_at > now_at)
     AND (n.max_views IS NULL OR n.view_count < n.max_views)
  RETURNING n.salt, n.nonce, n.content_type, n.created_at, n.expires_at, n.view_count,
            n.max_views, octet_length(n.encrypted_content)
       INTO note_salt, note_nonce, note_type, note_created_at, note_expires_at,
            note_view_count, note_max_views, text_bytes;
  IF FOUND THEN
    outcome := 'shown';
    IF text_bytes < text_below THEN
      SELECT n.encrypted_content INTO note_text FROM notes AS n WHERE n.id = wanted_id;
    END IF;
    IF note_max_views IS NOT NULL AND note_view_count >= note_max_views THEN
      DELETE FROM notes AS n WHERE n.id = wanted_id;
      INSERT INTO tombstones (id, gone_at) VALUES (wanted_id, now_at)
        ON CONFLICT (id) DO UPDATE SET gone_at = EXCLUDED.gone_at;
    END IF;
    RETURN NEXT;
    RETURN;
  END IF;
  -- Expired or used up, and still here until this view retires it.
  WITH erased AS (
    DELETE FROM notes AS n
     WHERE n.id = wanted_id
       AND ((n.expires_at IS NOT NULL AND n.expires_at <= now_at)
            OR (n.max_views IS NOT NULL AND n.view_count >= n.max_views))
    RETURNING n.id)
  INSERT INTO tombstones (id, gone_at) SELECT erased.id, now_at FROM erased
    ON CONFLICT (id) DO UPDATE SET gone_at = EXCLUDED.gone_at;
  IF FOUND OR EXISTS (SELECT 1 FROM tombstones AS t WHERE t.id = wanted_id) THEN
    outcome := 'gone';
  ELSE
    outcome := 'missing';
  END IF;
  RETURN NEXT;
END
$$;

-- The hashes compare in SQL: their timing tells nothing of a token.
CREATE FUNCTION quorrel_delete_note(wanted_id TEXT, token_hash BYTEA, now_at BIGINT)
RETURNS TEXT
LANGUAGE plpgsql AS $$
DECLARE
  kept_hash BYTEA;
  expiry BIGINT;
BEGIN
  SELECT n.deletion_token_hash, n.expires_at INTO kept_hash, expiry
    FROM notes AS n WHERE n.id = wanted_id FOR UPDATE;
  IF NOT FOUND THEN
    IF EXISTS (SELECT 1 FROM tombstones AS t WHERE t.id = wanted_id) THEN
      RETURN 'gone';
    END IF;
    RETURN 'missing';
  END IF;
  IF expiry IS NOT NULL AND now_at >= expiry THEN
    DELETE FROM notes AS n WHERE n.id = wanted_id;
    INSERT INTO tombstones (id, gone_at) VALUES (wanted_id, now_at)
      ON CONFLICT (id) DO UPDATE SET gone_at = EXCLUDED.gone_at;
    RETURN 'gone';
  END IF;
  IF kept_hash IS DISTINCT FROM token_hash THEN
    RETURN 'wrong_token';
  END IF;
  DELETE FROM notes AS n WHERE n.id = wanted_id;
  RETURN 'deleted';
END
$$;
)sql",
};

}  // namespace

// Returns at the first error, before the commit, so a failed upgrade leaves the old tables and the
// old version number together: PostgreSQL undoes CREATE TABLE and CREATE FUNCTION with the
// transaction like any other change. On a current database no entry runs, and the same version is
// written again.
Result<void> migrate(Connection& connection) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return fail(transaction.error());
  // Held to the end of the transaction: a second instance starting now waits
  // here, then finds the schema current.
  if (auto locked =
          connection.exec("SELECT pg_advisory_xact_lock($1)", Params().integer(kMigrationLock));
      !locked) {
    return fail(locked.error());
  }
  // This table cannot come from a migration, since its content decides which migrations run. It is
  // created after taking the lock because IF NOT EXISTS does not settle a race by itself: two
  // sessions can both find the table absent, and one then fails on a duplicate.
  if (auto done = connection.run_script(
          "CREATE TABLE IF NOT EXISTS quorrel_schema (version INTEGER NOT NULL)");
      !done) {
    return done;
  }
  // Has to follow the lock. A version read before the wait could say 1 while another instance was
  // moving to 2; the second entry would then run twice and fail, as its CREATE FUNCTION has no OR
  // REPLACE.
  auto current = connection.exec("SELECT version FROM quorrel_schema");
  if (!current) return fail(current.error());
  std::int64_t version = 0;
  // An empty table means that no migration has committed here yet. The row goes in now because the
  // UPDATE at the end changes existing rows only and would otherwise touch none, without an error.
  // version stays 0, so the entries run from the first.
  if (current->size() == 0) {
    if (auto done = connection.exec("INSERT INTO quorrel_schema (version) VALUES (0)"); !done) {
      return fail(done.error());
    }
  } else {
    // Row 0 is enough: a row is inserted only in the branch above, when there is none.
    version = current->integer(0, 0);
  }
  // Version N means that entries 0 to N - 1 have been applied, so N is also the index of the next
  // one. With two entries, version 0 starts at entry 0, version 1 at entry 1, and version 2 leaves
  // nothing to run. A version above the array's size ends here with an error, before any entry
  // runs.
  auto first = migrations_needed(version, kMigrations.size());
  if (!first) return fail(first.error());
  // Ascending order matters: the functions of entry 1 work on the notes and tombstones tables of
  // entry 0.
  for (auto next = *first; next < kMigrations.size(); ++next) {
    if (auto done = connection.run_script(kMigrations[next]); !done) return done;
  }
  // Stores the array's length, not the number of entries just run, so upgrades from 0 and from 1
  // both end at 2. Sharing the entries' transaction keeps the number from getting ahead of the
  // tables or falling behind them.
  if (auto done = connection.exec("UPDATE quorrel_schema SET version = $1",
                                  Params().integer(std::ssize(kMigrations)));
      !done) {
    return fail(done.error());
  }
  // The commit also releases the advisory lock, so an instance waiting for it goes on to read the
  // new version.
  return transaction->commit();
}

// Order is the contract: each position must match the Statement enum, and the selected columns
// must match ReadColumn and CountColumn. create_note affects no row when the ID is taken or has a
// tombstone. read_note starts from a one-row subquery, so its LEFT JOIN gives a row even for an
// unknown ID, with the note's columns NULL. In insert_report, ordinality counts from 1, hence the
// - 1: the first linked note gets position 0. With an empty $6 the report is still stored, but the
// affected-row count, which covers the links, is 0.
const std::array<Prepared, 6> kServingStatements = {{
    {"create_note",
     "INSERT INTO notes (id, encrypted_content, salt, nonce, content_type, created_at, "
     "expires_at, view_count, max_views, deletion_token_hash) "
     "SELECT $1::text, $2::text, $3::text, $4::text, $5::text, $6::bigint, $7::bigint, 0, "
     "$8::bigint, $9::bytea "
     "WHERE NOT EXISTS (SELECT 1 FROM tombstones WHERE id = $1::text) "
     "ON CONFLICT (id) DO NOTHING",
     true},
    // Locks nothing. The text comes only for a note this read may show
    // (no view limit, not expired), and only below $3 bytes: a larger one
    // is shared by the views in flight, or read apart.
    {"read_note",
     "SELECT n.salt, n.nonce, n.content_type, n.created_at, n.expires_at, n.view_count, "
     "n.max_views, octet_length(n.encrypted_content)::bigint, "
     "CASE WHEN n.max_views IS NULL AND (n.expires_at IS NULL OR n.expires_at > $2::bigint) "
     "AND octet_length(n.encrypted_content) < $3::bigint THEN n.encrypted_content END, "
     "n.id IS NOT NULL, "
     "EXISTS (SELECT 1 FROM tombstones AS t WHERE t.id = wanted.id), "
     "pg_current_snapshot()::text "
     "FROM (SELECT $1::text AS id) AS wanted LEFT JOIN notes AS n ON n.id = wanted.id",
     false},
    {"count_view", "SELECT * FROM quorrel_count_view($1::text, $2::bigint, $3::bigint)", true},
    {"delete_note", "SELECT quorrel_delete_note($1::text, $2::bytea, $3::bigint)", true},
    // The report and its links to notes, in order, in one statement.
    {"insert_report",
     "WITH report AS (INSERT INTO reports (id, reason, description, reporter_email, created_at) "
     "VALUES ($1::text, $2::text, $3::text, $4::text, $5::bigint) RETURNING id) "
     "INSERT INTO report_notes (report_id, position, note_id) "
     "SELECT report.id, (linked.position - 1)::integer, linked.note_id "
     "FROM report, unnest($6::text[]) WITH ORDINALITY AS linked (note_id, position)",
     true},
    {"insert_contact",
     "INSERT INTO contact_messages (id, name, email, subject, message, created_at) "
     "VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, $6::bigint)",
     true},
}};

}  // namespace server::pg
