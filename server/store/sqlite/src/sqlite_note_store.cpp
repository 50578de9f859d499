#include "store/sqlite_note_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <type_traits>

#include "group_writer.h"
#include "reader_pool.h"
#include "sqlite.h"
#include "store/shared_texts.h"
#include "store/store_errors.h"
#include "view_counts.h"

namespace server {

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

// Readers open at most. The HTTP layer reads the disk from its 8 threads
// for waiting reads (kWaitingReadThreads in server/http/src/http_server.cpp),
// so this is one for each; were the two to differ, a read past this count
// waits for a reader to come back (until its deadline) rather than failing.
constexpr std::size_t kReaders = 8;
// Views that must be counted first are answered without a thread waiting
// for the count's commit only for notes up to this size: their content is
// held from the group that reads it until the group ends, before it counts
// among the bodies in flight.
constexpr std::size_t kLaterViewBytes = 64 * 1024;

using sqlite::Database;
using sqlite::Effect;

// Runs `sql` with parameters bound by `bind`, a statement returning no rows.
template <class Bind>
Result<void> run(Database& db, std::string_view sql, Bind bind) {
  auto lease = db.cached(sql);
  if (!lease) return fail(lease.error());
  bind(**lease);
  return (**lease).run();
}

// Whether `id` names a tombstone.
Result<bool> has_tombstone(Database& db, std::string_view id) {
  auto lease = db.cached("SELECT 1 FROM tombstones WHERE id = ?1");
  if (!lease) return fail(lease.error());
  auto& query = **lease;
  query.bind(1, id);
  return query.step();
}

// Erases note `id` inside the caller's transaction, leaving its tombstone.
Result<void> retire_note(Database& db, std::string_view id, std::int64_t now) {
  auto erased = run(db, "DELETE FROM notes WHERE id = ?1",
                    [&](sqlite::Statement& erase) { erase.bind(1, id); });
  if (!erased) return erased;
  return run(db, "INSERT OR REPLACE INTO tombstones (id, gone_at) VALUES (?1, ?2)",
             [&](sqlite::Statement& remember) { remember.bind(1, id).bind(2, now); });
}

// Sets note `id`'s count to `count` unless it is higher already; a note
// erased meanwhile is left alone.
Result<void> write_view_count(Database& db, std::string_view id, std::int64_t count) {
  return run(
      db,
      "INSERT INTO note_views (note_id, view_count) "
      "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM notes WHERE id = ?1) "
      "ON CONFLICT (note_id) DO UPDATE SET view_count = max(view_count, excluded.view_count)",
      [&](sqlite::Statement& upsert) { upsert.bind(1, id).bind(2, count); });
}

std::int32_t shown_count(std::int64_t count) {
  // Counted in 64 bits: a note viewed more than 2^31 times keeps working and
  // shows the largest count the record can carry.
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// A note's columns, in the order read_note_row reads them. The content is
// read apart, by its row number, straight into the note.
constexpr std::string_view kNoteColumns =
    "rowid, salt, nonce, content_type, created_at, expires_at, "
    "IFNULL((SELECT view_count FROM note_views WHERE note_id = notes.id), view_count), max_views";

// "SELECT `columns``rest`", for kNoteColumns and the column lists below.
std::string select_sql(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + std::string(rest);
}

// Reads a row of kNoteColumns, all but the note's content; returns the stored count.
Result<std::int64_t> read_note_fields(const sqlite::Statement& row, std::string_view id,
                                      NoteRecord& note) {
  const auto content_type = models::from_string(row.text(3));
  if (!content_type) return fail(stored_type_error(row.text(3)));
  note.id = std::string(id);
  note.salt = row.text(1);
  note.nonce = row.text(2);
  note.content_type = *content_type;
  note.created_at = row.integer(4);
  note.expires_at = row.optional_integer(5);
  note.max_views = narrow(row.optional_integer(7));
  return row.integer(6);
}

// Reads a row of kNoteColumns and the note's content; returns the stored count.
Result<std::int64_t> read_note_row(Database& db, const sqlite::Statement& row, std::string_view id,
                                   NoteRecord& note) {
  auto count = read_note_fields(row, id, note);
  if (!count) return count;
  auto content = db.read_text("notes", "encrypted_content", row.integer(0));
  if (!content) return fail(content.error());
  note.encrypted_content = std::move(*content);
  return count;
}

// Reads a row of kNoteColumns for a view counted as shown: a large text
// another view holds is shared rather than read again. A text `gate`
// refuses is not read, and `refused` says so.
Result<std::int64_t> read_shown_note(Database& db, const sqlite::Statement& row,
                                     std::string_view id, SharedTexts& texts,
                                     const NoteStore::ViewGate& gate, bool& refused,
                                     ViewOutcome& outcome) {
  auto count = read_note_fields(row, id, outcome.note);
  if (!count) return count;
  const std::int64_t created_at = outcome.note.created_at;
  refused = false;
  auto content =
      db.read_text_unless("notes", "encrypted_content", row.integer(0), [&](std::size_t bytes) {
        if (gate && !gate(bytes)) return refused = true;
        if (!SharedTexts::shares(bytes)) return false;
        outcome.shared_text = texts.find(id, created_at);
        return outcome.shared_text != nullptr;
      });
  if (!content) return fail(content.error());
  if (!*content) return count;
  if (SharedTexts::shares((*content)->size())) {
    outcome.shared_text = texts.share(id, created_at, std::move(**content));
  } else {
    outcome.note.encrypted_content = std::move(**content);
  }
  return count;
}

// Looks note `id` up: its row of kNoteColumns, or none with `outcome.status`
// telling a gone note from a missing one.
Result<std::optional<sqlite::Lease>> find_note(Database& db, std::string_view id,
                                               ViewOutcome& outcome) {
  static const std::string kSelect = select_sql(kNoteColumns, " FROM notes WHERE id = ?1");
  auto lease = db.cached(kSelect);
  if (!lease) return fail(lease.error());
  (**lease).bind(1, id);
  auto row = (**lease).step();
  if (!row) return fail(row.error());
  if (*row) return std::optional<sqlite::Lease>(std::move(*lease));
  auto gone = has_tombstone(db, id);
  if (!gone) return fail(gone.error());
  outcome.status = *gone ? ViewOutcome::Status::gone : ViewOutcome::Status::missing;
  return std::optional<sqlite::Lease>();
}

// Runs the cached statement `sql`, which binds nothing, calling `read` on each row.
template <class Read>
Result<void> select_rows(Database& db, std::string_view sql, Read&& read) {
  auto lease = db.cached(sql);
  if (!lease) return fail(lease.error());
  return (**lease).for_each_row(std::forward<Read>(read));
}

// What a row writer does with a row whose ID is taken.
enum class OnConflict {
  fail,  // the write fails
  skip,  // the row there stays, and this one is not written
};

// An INSERT's text for each conflict policy, made once.
class InsertSql {
 public:
  explicit InsertSql(std::string insert)
      : fail_(insert), skip_(std::move(insert) + " ON CONFLICT (id) DO NOTHING") {}
  std::string_view operator()(OnConflict on_conflict) const {
    return on_conflict == OnConflict::skip ? skip_ : fail_;
  }

 private:
  std::string fail_;
  std::string skip_;
};

// Runs the INSERT `sql` of one row, its values bound by `bind`; whether
// the row was written.
template <class Bind>
Result<bool> insert_row(Database& db, std::string_view sql, Bind bind) {
  auto inserted = run(db, sql, bind);
  if (!inserted) return fail(inserted.error());
  return db.changes() > 0;
}

// Each writer below writes one row of its table (and a report its links to
// notes); true when it was written, false when `OnConflict::skip` left it out.

Result<bool> write_note_row(Database& db, const NoteRecord& note, const TokenHash& token_hash,
                            std::int64_t view_count, OnConflict on_conflict) {
  static const InsertSql kInsert(
      "INSERT INTO notes (id, encrypted_content, salt, nonce, content_type, created_at, "
      "expires_at, view_count, max_views, deletion_token_hash) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  return insert_row(db, kInsert(on_conflict), [&](sqlite::Statement& insert) {
    insert.bind(1, note.id)
        .bind(2, note.encrypted_content)
        .bind(3, note.salt)
        .bind(4, note.nonce)
        .bind(5, models::to_string(note.content_type))
        .bind(6, note.created_at)
        .bind(7, note.expires_at)
        .bind(8, view_count)
        .bind(9, widen(note.max_views))
        .bind_blob(10, token_hash);
  });
}

Result<bool> write_tombstone_row(Database& db, const TombstoneRecord& tombstone,
                                 OnConflict on_conflict) {
  static const InsertSql kInsert(
      "INSERT INTO tombstones (id, gone_at, takedown_reason) VALUES (?1, ?2, ?3)");
  return insert_row(db, kInsert(on_conflict), [&](sqlite::Statement& insert) {
    insert.bind(1, tombstone.id).bind(2, tombstone.gone_at);
    bind_optional_text(insert, 3, tombstone.takedown_reason);
  });
}

Result<bool> write_report_row(Database& db, const ReportRecord& report,
                              std::optional<std::int64_t> resolved_at, OnConflict on_conflict) {
  static const InsertSql kInsert(
      "INSERT INTO reports (id, reason, description, reporter_email, created_at, resolved_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto inserted = insert_row(db, kInsert(on_conflict), [&](sqlite::Statement& insert) {
    insert.bind(1, report.id)
        .bind(2, report.reason)
        .bind(5, report.created_at)
        .bind(6, resolved_at);
    bind_optional_text(insert, 3, report.description);
    bind_optional_text(insert, 4, report.reporter_email);
  });
  if (!inserted || !*inserted) return inserted;
  for (std::size_t position = 0; position < report.note_ids.size(); ++position) {
    auto linked =
        run(db, "INSERT INTO report_notes (report_id, position, note_id) VALUES (?1, ?2, ?3)",
            [&](sqlite::Statement& link) {
              link.bind(1, report.id)
                  .bind(2, static_cast<std::int64_t>(position))
                  .bind(3, report.note_ids[position]);
            });
    if (!linked) return fail(linked.error());
  }
  return true;
}

Result<bool> write_contact_row(Database& db, const ContactRecord& contact, OnConflict on_conflict) {
  static const InsertSql kInsert(
      "INSERT INTO contact_messages (id, name, email, subject, message, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  return insert_row(db, kInsert(on_conflict), [&](sqlite::Statement& insert) {
    insert.bind(1, contact.id)
        .bind(2, contact.name)
        .bind(3, contact.email)
        .bind(4, contact.subject)
        .bind(5, contact.message)
        .bind(6, contact.created_at);
  });
}

// A report's columns, in the order read_report_row reads them.
constexpr std::string_view kReportColumns = "id, reason, description, reporter_email, created_at";

// Reads a row of kReportColumns; its note IDs are read_report_notes' to fill in.
ReportRecord read_report_row(const sqlite::Statement& row) {
  return {.id = row.text(0),
          .note_ids = {},
          .reason = row.text(1),
          .description = row.optional_text(2),
          .reporter_email = row.optional_text(3),
          .created_at = row.integer(4)};
}

// Fills in the IDs of the notes `report` names, in the order it named them.
Result<void> read_report_notes(Database& db, ReportRecord& report) {
  auto lease = db.cached("SELECT note_id FROM report_notes WHERE report_id = ?1 ORDER BY position");
  if (!lease) return fail(lease.error());
  (**lease).bind(1, report.id);
  return (**lease).for_each_row(
      [&](const sqlite::Statement& row) { report.note_ids.push_back(row.text(0)); });
}

// A contact message's columns, in the order read_contact_row reads them.
constexpr std::string_view kContactColumns = "id, name, email, subject, message, created_at";

ContactRecord read_contact_row(const sqlite::Statement& row) {
  return {.id = row.text(0),
          .name = row.text(1),
          .email = row.text(2),
          .subject = row.text(3),
          .message = row.text(4),
          .created_at = row.integer(5)};
}

// Every write goes through one writer thread that commits all writes waiting
// at once with one sync (group commit). Reads use their own connections and
// never wait for the writer; so does a view of a note without a view limit,
// whose count joins the next group without being waited for.
class SqliteNoteStore final : public NoteStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads through `readers`, or through the writer when there are none
  // (an in-memory database lives in the writer's connection alone).
  SqliteNoteStore(Database writer, std::optional<std::string> readers_path,
                  std::chrono::milliseconds busy_timeout)
      : path_(readers_path),
        timeout_(busy_timeout),
        writer_(std::move(writer), [this](bool committed) { counts_.group_ended(committed); }) {
    if (readers_path) readers_.emplace(std::move(*readers_path), kReaders, busy_timeout);
  }

  Result<bool> insert_note(const NoteRecord& note, const TokenHash& token_hash) override;
  void insert_note_then(const NoteRecord& note, const TokenHash& token_hash,
                        std::function<void(Result<bool>)> done) override;
  bool inserts_without_waiting() const override { return true; }
  void view_note_then(std::string_view id, std::int64_t now, ViewGate gate,
                      std::function<void(Result<ViewOutcome>)> done) override;
  Result<ViewOutcome> view_note(std::string_view id, std::int64_t now,
                                const ViewGate& gate) override;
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
  Result<CopyBatch> read_rows(CopyTable table, std::string_view after_id,
                              std::size_t limit) override;
  Result<std::int64_t> write_rows(const CopyBatch& rows) override;
  Result<bool> open_elsewhere() override;

 private:
  // Runs `work(db, effect)` in the next group; answers once it is on disk,
  // or fails when not begun by `deadline` (by default the timeout from now).
  template <class Work>
  std::invoke_result_t<Work, Database&, Effect&> write(
      Work work, std::optional<Clock::time_point> deadline = std::nullopt);
  // Runs `work(db, effect)` in the next group without waiting for it:
  // `done` learns what write() would have returned, once the group is on
  // disk, on the writer's thread.
  template <class Work>
  void write_then(Work work,
                  std::function<void(std::invoke_result_t<Work, Database&, Effect&>)> done,
                  std::optional<Clock::time_point> deadline = std::nullopt);
  // Runs `work(db)` on a reader's snapshot.
  template <class Work>
  std::invoke_result_t<Work, Database&> read(Work work);
  // Inserts `note` unless its ID is taken; false when it is.
  static Result<bool> insert_row(Database& db, const NoteRecord& note, const TokenHash& token_hash);
  // A view served from a reader, its count posted to the next group; none
  // when the view must wait for its write (a view limit, an expired note),
  // with the size of the note's content then in `content_bytes`.
  Result<std::optional<ViewOutcome>> view_from_reader(
      std::string_view id, std::int64_t now, const ViewGate& gate, Clock::time_point deadline,
      std::optional<std::size_t>* content_bytes = nullptr);
  // A view made in the next group, once that group is on disk.
  Result<ViewOutcome> view_in_writer(std::string_view id, std::int64_t now, const ViewGate& gate,
                                     Clock::time_point deadline);

  // When a request reaching the store now must have its answer from the
  // database: the whole of its waits, for readers, the writer's groups and
  // other processes' locks, ends by then.
  Clock::time_point deadline() const { return Clock::now() + timeout_; }

  sqlite::ViewCounts counts_;
  SharedTexts texts_;
  std::optional<sqlite::ReaderPool> readers_;
  // The database file; none for an in-memory database.
  std::optional<std::string> path_;
  std::chrono::milliseconds timeout_;
  sqlite::GroupWriter writer_;  // last: its thread stops before the rest goes
};

template <class Work>
std::invoke_result_t<Work, Database&, Effect&> SqliteNoteStore::write(
    Work work, std::optional<Clock::time_point> deadline) {
  using Outcome = std::invoke_result_t<Work, Database&, Effect&>;
  std::optional<Outcome> outcome;
  auto done = writer_.commit(
      [&](Database& db) -> Result<Effect> {
        Effect effect = Effect::kept;
        outcome = work(db, effect);
        if (!*outcome) return fail(outcome->error());
        return effect;
      },
      deadline);
  if (!done) return fail(done.error());
  return std::move(*outcome);
}

template <class Work>
void SqliteNoteStore::write_then(
    Work work, std::function<void(std::invoke_result_t<Work, Database&, Effect&>)> done,
    std::optional<Clock::time_point> deadline) {
  using Outcome = std::invoke_result_t<Work, Database&, Effect&>;
  // What the work found, told once its group is on disk.
  auto outcome = std::make_shared<std::optional<Outcome>>();
  writer_.commit_then(
      [work = std::move(work), outcome](Database& db) -> Result<Effect> {
        Effect effect = Effect::kept;
        *outcome = work(db, effect);
        if (!**outcome) return fail((*outcome)->error());
        return effect;
      },
      [outcome, done = std::move(done)](Result<void> committed) {
        if (!committed) return done(fail(std::move(committed.error())));
        done(std::move(**outcome));
      },
      deadline);
}

template <class Work>
std::invoke_result_t<Work, Database&> SqliteNoteStore::read(Work work) {
  if (!readers_) return write([&](Database& db, Effect&) { return work(db); });
  auto reader = readers_->borrow(deadline());
  if (!reader) return fail(reader.error());
  auto snapshot = sqlite::Snapshot::begin(**reader);
  if (!snapshot) return fail(snapshot.error());
  return work(**reader);
}

}  // namespace

Result<std::unique_ptr<NoteStore>> open_sqlite_note_store(const std::string& path,
                                                          const StoreSettings& settings) {
  if (!settings.create && path != ":memory:" && !std::filesystem::exists(path)) {
    return fail("database: no such file (only the service creates one)");
  }
  auto db = Database::open(path, settings.timeout, settings.create);
  if (!db) return fail(db.error());
  if (!settings.create && path != ":memory:") {
    // A mistyped path to some other SQLite file must not gain the tables
    // (nor change its journal mode): it is refused before anything is written.
    auto version = db->query_integer("PRAGMA user_version");
    if (!version) return fail(version.error());
    if (*version == 0)
      return fail("database: it holds no notes tables (only the service creates them)");
  }
  // A service that cannot write fails every note it is sent: better not to start.
  if (db->read_only()) {
    return fail("database: the file can only be read (check its permissions and medium)");
  }
  // Write-ahead logging lets a crash at any point leave the last committed
  // state, and lets readers read while the writer writes; synchronous=FULL
  // makes each commit reach the disk before the answers wait on it go out.
  // secure_delete overwrites erased ciphertext in the file.
  auto mode = db->query_text("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  const bool in_memory = path == ":memory:";
  if (*mode != "wal" && !in_memory) {
    return fail("database: cannot use write-ahead logging (journal mode is " + *mode + ")");
  }
  if (auto done = db->exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"
                           "PRAGMA secure_delete = ON;");
      !done) {
    return fail(done.error());
  }
  // An in-memory database keeps each page in its own allocation, and the
  // writer thread's heap grows by one system call for each: a 64 MiB note
  // took 21000 of them in 4 KiB pages. It has no file whose format a page
  // size would fix, so it takes the largest.
  if (in_memory) {
    if (auto done = db->exec("PRAGMA page_size = 65536"); !done) return fail(done.error());
  }
  if (auto done = migrate(*db); !done) return fail(done.error());
  std::optional<std::string> readers_path;
  if (!in_memory) readers_path = path;
  return std::unique_ptr<NoteStore>(
      new SqliteNoteStore(std::move(*db), std::move(readers_path), settings.timeout));
}

namespace {

Result<bool> SqliteNoteStore::insert_row(Database& db, const NoteRecord& note,
                                         const TokenHash& token_hash) {
  {
    auto lease = db.cached(
        "SELECT 1 FROM notes WHERE id = ?1 UNION ALL "
        "SELECT 1 FROM tombstones WHERE id = ?1");
    if (!lease) return fail(lease.error());
    auto& taken = **lease;
    taken.bind(1, note.id);
    auto found = taken.step();
    if (!found) return fail(found.error());
    if (*found) return false;
  }
  return write_note_row(db, note, token_hash, 0, OnConflict::fail);
}

Result<bool> SqliteNoteStore::insert_note(const NoteRecord& note, const TokenHash& token_hash) {
  return write([&](Database& db, Effect&) { return insert_row(db, note, token_hash); });
}

void SqliteNoteStore::insert_note_then(const NoteRecord& note, const TokenHash& token_hash,
                                       std::function<void(Result<bool>)> done) {
  write_then(
      [&note, token_hash](Database& db, Effect&) { return insert_row(db, note, token_hash); },
      std::move(done));
}

Result<std::optional<ViewOutcome>> SqliteNoteStore::view_from_reader(
    std::string_view id, std::int64_t now, const ViewGate& gate, Clock::time_point deadline,
    std::optional<std::size_t>* content_bytes) {
  auto reader = readers_->borrow(deadline);
  if (!reader) return fail(reader.error());
  Database& db = **reader;
  // Registered before the snapshot is taken, so that counts this reader
  // might not see on disk stay in memory until it ends.
  const auto ticket = counts_.begin_read();
  ViewOutcome outcome;
  enum class Found { answered, needs_write, refused, shown };
  auto stored = [&]() -> Result<std::pair<Found, std::int64_t>> {
    auto snapshot = sqlite::Snapshot::begin(db);
    if (!snapshot) return fail(snapshot.error());
    auto found = find_note(db, id, outcome);
    if (!found) return fail(found.error());
    if (!*found) return std::pair(Found::answered, 0);
    auto& select = ***found;
    const auto expires_at = select.optional_integer(5);
    // A view limit, or erasing an expired note, needs its write on disk first.
    if (select.optional_integer(7) || (expires_at && now >= *expires_at)) {
      if (content_bytes != nullptr) {
        auto bytes = db.text_bytes("notes", "encrypted_content", select.integer(0));
        if (!bytes) return fail(bytes.error());
        *content_bytes = *bytes;
      }
      return std::pair(Found::needs_write, 0);
    }
    bool refused = false;
    auto count = read_shown_note(db, select, id, texts_, gate, refused, outcome);
    if (!count) return fail(count.error());
    return std::pair(refused ? Found::refused : Found::shown, *count);
  }();
  if (!stored || stored->first != Found::shown) {
    counts_.end_read(ticket);
    if (!stored) return fail(stored.error());
    if (stored->first == Found::needs_write) return std::optional<ViewOutcome>();
    if (stored->first == Found::refused) return fail(view_refused());
    return std::optional(std::move(outcome));
  }
  const std::int64_t count = counts_.count_view(ticket, outcome.note.id, stored->second);
  outcome.note.view_count = shown_count(count);
  outcome.status = ViewOutcome::Status::shown;
  writer_.post([this, id = outcome.note.id, count](Database& writer) -> Result<Effect> {
    if (auto counted = write_view_count(writer, id, count); !counted) {
      return fail(counted.error());
    }
    counts_.written(id, count);
    return Effect::kept;
  });
  return std::optional(std::move(outcome));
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

// A view that needs its write: what the write found, kept apart from the
// write's result so that a note whose count alone failed to be written can
// still be shown (without a copy of its content); `count_only` says that
// was all that was left. A view its gate refused writes nothing.
struct WrittenView {
  ViewOutcome found;
  bool count_only = false;
  bool refused = false;
};

// Finds note `id` in a group and counts the view, or erases the note when
// this was its last permitted view or its time is up.
Result<void> write_view(Database& db, std::string_view id, std::int64_t now, SharedTexts& texts,
                        const NoteStore::ViewGate& gate, WrittenView& view, Effect& effect) {
  view = WrittenView{};  // a write may run again in a later group
  ViewOutcome& found = view.found;
  std::int64_t view_count = 0;
  {
    auto located = find_note(db, id, found);
    if (!located) return fail(located.error());
    if (!*located) return {};
    // Read before the view is written: a last view erases the note. Should
    // the write fail, the view is not shown and its text is let go.
    auto stored = read_shown_note(db, ***located, id, texts, gate, view.refused, found);
    if (!stored) return fail(stored.error());
    if (view.refused) return {};
    view_count = *stored + 1;
  }
  NoteRecord& note = found.note;
  note.view_count = shown_count(view_count);
  const bool expired = note.expires_at && now >= *note.expires_at;
  const bool last_view = note.max_views && view_count >= *note.max_views;
  if (expired || last_view) {
    if (auto done = retire_note(db, id, now); !done) return fail(done.error());
    effect = Effect::erased;
  } else {
    view.count_only = true;
    if (auto counted = write_view_count(db, id, view_count); !counted) {
      return fail(counted.error());
    }
  }
  if (expired) {
    found = ViewOutcome();
    found.status = ViewOutcome::Status::gone;
  } else {
    found.status = ViewOutcome::Status::shown;
  }
  return {};
}

// What a view written in a group comes to, once the group has ended.
Result<ViewOutcome> written_view_outcome(WrittenView view, Result<void> written) {
  if (view.refused) return fail(view_refused());
  // The count's write, or its group's commit, failed.
  if (!written) {
    if (view.count_only) return shown_uncounted(std::move(view.found), written.error());
    return fail(std::move(written.error()));
  }
  return std::move(view.found);
}

Result<ViewOutcome> SqliteNoteStore::view_note(std::string_view id, std::int64_t now,
                                               const ViewGate& gate) {
  const auto due = deadline();
  if (readers_) {
    auto served = view_from_reader(id, now, gate, due);
    if (!served) return fail(served.error());
    if (*served) return std::move(**served);
  }
  return view_in_writer(id, now, gate, due);
}

Result<ViewOutcome> SqliteNoteStore::view_in_writer(std::string_view id, std::int64_t now,
                                                    const ViewGate& gate,
                                                    Clock::time_point deadline) {
  WrittenView view;
  auto written =
      write([&](Database& db,
                Effect& effect) { return write_view(db, id, now, texts_, gate, view, effect); },
            deadline);
  return written_view_outcome(std::move(view), std::move(written));
}

void SqliteNoteStore::view_note_then(std::string_view id, std::int64_t now, ViewGate gate,
                                     std::function<void(Result<ViewOutcome>)> done) {
  const auto due = deadline();
  std::optional<std::size_t> content_bytes;  // unknown without a reader
  if (readers_) {
    auto served = view_from_reader(id, now, gate, due, &content_bytes);
    if (!served) return done(fail(served.error()));
    if (*served) return done(std::move(**served));
  }
  // The content is read in the group and held until the group ends, with
  // no answer yet to count it in flight: only small notes are viewed so.
  if (!content_bytes || *content_bytes > kLaterViewBytes) {
    // Where waiting is forbidden the commit fails at once, with nothing done.
    return done(view_in_writer(id, now, gate, due));
  }
  auto view = std::make_shared<WrittenView>();
  write_then([this, id = std::string(id), now, view, gate = std::move(gate)](
                 Database& db,
                 Effect& effect) { return write_view(db, id, now, texts_, gate, *view, effect); },
             [view, done = std::move(done)](Result<void> written) {
               done(written_view_outcome(std::move(*view), std::move(written)));
             },
             due);
}

Result<DeleteOutcome> SqliteNoteStore::delete_note(std::string_view id, const TokenHash& token_hash,
                                                   std::int64_t now) {
  return write([&](Database& db, Effect& effect) -> Result<DeleteOutcome> {
    bool expired = false;
    {
      auto lease = db.cached("SELECT deletion_token_hash, expires_at FROM notes WHERE id = ?1");
      if (!lease) return fail(lease.error());
      auto& select = **lease;
      select.bind(1, id);
      auto row = select.step();
      if (!row) return fail(row.error());
      if (!*row) {
        auto gone = has_tombstone(db, id);
        if (!gone) return fail(gone.error());
        return *gone ? DeleteOutcome::gone : DeleteOutcome::missing;
      }
      const auto expires_at = select.optional_integer(1);
      expired = expires_at && now >= *expires_at;
      if (!expired && !same_hash(select.blob(0), token_hash)) return DeleteOutcome::wrong_token;
    }

    if (expired) {
      if (auto done = retire_note(db, id, now); !done) return fail(done.error());
    } else {
      auto erased = run(db, "DELETE FROM notes WHERE id = ?1",
                        [&](sqlite::Statement& erase) { erase.bind(1, id); });
      if (!erased) return fail(erased.error());
    }
    effect = Effect::erased;
    return expired ? DeleteOutcome::gone : DeleteOutcome::deleted;
  });
}

Result<void> SqliteNoteStore::insert_report(const ReportRecord& report) {
  return write([&](Database& db, Effect&) -> Result<void> {
    auto written = write_report_row(db, report, std::nullopt, OnConflict::fail);
    if (!written) return fail(written.error());
    return {};
  });
}

Result<void> SqliteNoteStore::insert_contact(const ContactRecord& contact) {
  return write([&](Database& db, Effect&) -> Result<void> {
    auto written = write_contact_row(db, contact, OnConflict::fail);
    if (!written) return fail(written.error());
    return {};
  });
}

Result<PurgeCounts> SqliteNoteStore::purge(std::int64_t now) {
  return write([&](Database& db, Effect& effect) -> Result<PurgeCounts> {
    auto remembered =
        run(db,
            "INSERT OR REPLACE INTO tombstones (id, gone_at) "
            "SELECT id, ?1 FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1",
            [&](sqlite::Statement& remember) { remember.bind(1, now); });
    if (!remembered) return fail(remembered.error());

    PurgeCounts counts;
    auto erased = run(db, "DELETE FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1",
                      [&](sqlite::Statement& erase) { erase.bind(1, now); });
    if (!erased) return fail(erased.error());
    counts.expired_notes = db.changes();

    // Takedowns are never forgotten: their IDs answer "gone" for good.
    auto forgotten =
        run(db, "DELETE FROM tombstones WHERE gone_at <= ?1 AND takedown_reason IS NULL",
            [&](sqlite::Statement& forget) { forget.bind(1, now - kTombstoneSeconds); });
    if (!forgotten) return fail(forgotten.error());
    counts.forgotten_tombstones = db.changes();

    if (counts.expired_notes > 0) effect = Effect::erased;
    return counts;
  });
}

Result<void> SqliteNoteStore::ping() {
  return read([](Database& db) -> Result<void> {
    auto one = db.query_integer("SELECT 1");
    if (!one) return fail(one.error());
    return {};
  });
}

Result<std::int64_t> SqliteNoteStore::count_notes() {
  return read([](Database& db) { return db.query_integer("SELECT count(*) FROM notes"); });
}

Result<std::int64_t> SqliteNoteStore::stored_bytes() {
  return read([](Database& db) { return db.query_integer("SELECT bytes FROM stored_bytes"); });
}

Result<std::vector<ReportRecord>> SqliteNoteStore::open_reports() {
  static const std::string kQuery =
      select_sql(kReportColumns, " FROM reports WHERE resolved_at IS NULL ORDER BY created_at, id");
  return read([](Database& db) -> Result<std::vector<ReportRecord>> {
    std::vector<ReportRecord> reports;
    auto listed = select_rows(
        db, kQuery, [&](const sqlite::Statement& row) { reports.push_back(read_report_row(row)); });
    if (!listed) return fail(listed.error());
    for (auto& report : reports) {
      if (auto linked = read_report_notes(db, report); !linked) return fail(linked.error());
    }
    return reports;
  });
}

Result<std::vector<ContactRecord>> SqliteNoteStore::contact_messages() {
  static const std::string kQuery =
      select_sql(kContactColumns, " FROM contact_messages ORDER BY created_at, id");
  return read([](Database& db) -> Result<std::vector<ContactRecord>> {
    std::vector<ContactRecord> messages;
    auto listed = select_rows(db, kQuery, [&](const sqlite::Statement& row) {
      messages.push_back(read_contact_row(row));
    });
    if (!listed) return fail(listed.error());
    return messages;
  });
}

Result<TakedownOutcome> SqliteNoteStore::take_down(std::string_view id, std::string_view reason,
                                                   std::int64_t now) {
  return write([&](Database& db, Effect& effect) -> Result<TakedownOutcome> {
    auto gone = has_tombstone(db, id);
    if (!gone) return fail(gone.error());
    auto erased = run(db, "DELETE FROM notes WHERE id = ?1",
                      [&](sqlite::Statement& erase) { erase.bind(1, id); });
    if (!erased) return fail(erased.error());
    const bool had_note = db.changes() > 0;
    auto recorded =
        run(db,
            "INSERT INTO tombstones (id, gone_at, takedown_reason) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (id) DO UPDATE SET gone_at = excluded.gone_at, "
            "takedown_reason = excluded.takedown_reason",
            [&](sqlite::Statement& record) { record.bind(1, id).bind(2, now).bind(3, reason); });
    if (!recorded) return fail(recorded.error());
    if (had_note) {
      effect = Effect::erased;
      return TakedownOutcome::erased;
    }
    return *gone ? TakedownOutcome::already_gone : TakedownOutcome::unknown;
  });
}

Result<bool> SqliteNoteStore::resolve_report(std::string_view id, std::int64_t now) {
  return write([&](Database& db, Effect&) -> Result<bool> {
    auto resolved =
        run(db, "UPDATE reports SET resolved_at = ?2 WHERE id = ?1 AND resolved_at IS NULL",
            [&](sqlite::Statement& resolve) { resolve.bind(1, id).bind(2, now); });
    if (!resolved) return fail(resolved.error());
    return db.changes() > 0;
  });
}

Result<CopyBatch> SqliteNoteStore::read_rows(CopyTable table, std::string_view after_id,
                                             std::size_t limit) {
  // A note's ID and token hash follow kNoteColumns, as columns 8 and 9.
  static const std::string kQueries[] = {
      select_sql(kNoteColumns,
                 ", id, deletion_token_hash FROM notes WHERE id > ?1 ORDER BY id LIMIT ?2"),
      "SELECT id, gone_at, takedown_reason FROM tombstones WHERE id > ?1 ORDER BY id LIMIT ?2",
      select_sql(kReportColumns, ", resolved_at FROM reports WHERE id > ?1 ORDER BY id LIMIT ?2"),
      select_sql(kContactColumns, " FROM contact_messages WHERE id > ?1 ORDER BY id LIMIT ?2"),
  };
  return read([&](Database& db) -> Result<CopyBatch> {
    auto lease = db.cached(kQueries[static_cast<std::size_t>(table)]);
    if (!lease) return fail(lease.error());
    auto& select = **lease;
    select.bind(1, after_id).bind(2, static_cast<std::int64_t>(limit));
    CopyBatch batch;
    auto read = select.for_each_row([&](const sqlite::Statement& row) -> Result<void> {
      switch (table) {
        case CopyTable::notes: {
          StoredNote stored;
          auto count = read_note_row(db, row, row.text(8), stored.note);
          if (!count) return fail(count.error());
          stored.note.view_count = shown_count(*count);
          const auto hash = row.blob(9);
          std::copy_n(hash.begin(), std::min(hash.size(), stored.token_hash.size()),
                      stored.token_hash.begin());
          batch.notes.push_back(std::move(stored));
          break;
        }
        case CopyTable::tombstones:
          batch.tombstones.push_back({.id = row.text(0),
                                      .gone_at = row.integer(1),
                                      .takedown_reason = row.optional_text(2)});
          break;
        case CopyTable::reports:
          batch.reports.push_back(
              {.report = read_report_row(row), .resolved_at = row.optional_integer(5)});
          break;
        case CopyTable::contacts:
          batch.contacts.push_back(read_contact_row(row));
          break;
      }
      return {};
    });
    if (!read) return fail(read.error());
    for (auto& stored : batch.reports) {
      if (auto linked = read_report_notes(db, stored.report); !linked) return fail(linked.error());
    }
    return batch;
  });
}

Result<std::int64_t> SqliteNoteStore::write_rows(const CopyBatch& rows) {
  // The writer may run this again after another write's failure: it counts
  // from zero each time. A row whose ID is taken stays as it is.
  return write([&](Database& db, Effect&) -> Result<std::int64_t> {
    std::int64_t written = 0;
    for (const auto& [note, token_hash] : rows.notes) {
      auto done = write_note_row(db, note, token_hash, note.view_count, OnConflict::skip);
      if (!done) return fail(done.error());
      written += *done;
    }
    for (const auto& tombstone : rows.tombstones) {
      auto done = write_tombstone_row(db, tombstone, OnConflict::skip);
      if (!done) return fail(done.error());
      written += *done;
    }
    for (const auto& [report, resolved_at] : rows.reports) {
      auto done = write_report_row(db, report, resolved_at, OnConflict::skip);
      if (!done) return fail(done.error());
      written += *done;
    }
    for (const auto& contact : rows.contacts) {
      auto done = write_contact_row(db, contact, OnConflict::skip);
      if (!done) return fail(done.error());
      written += *done;
    }
    return written;
  });
}

// Every connection to a database in write-ahead-log mode holds a read lock
// on the "DMS" byte of its shared-memory file (offset 128) while it is open.
// A lock another process holds conflicts with the write lock asked about
// here; our own connection's lock does not. SQLite keeps the file beside
// the database a symbolic link leads to, so the probe looks there too.
Result<bool> SqliteNoteStore::open_elsewhere() {
  if (!path_) return false;
  std::error_code unresolved;
  const auto database = std::filesystem::canonical(*path_, unresolved);
  const std::string shm = (unresolved ? *path_ : database.string()) + "-shm";
  const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 128;
  probe.l_len = 1;
  const int asked = ::fcntl(fd, F_GETLK, &probe);
  ::close(fd);
  if (asked != 0) return fail("cannot tell whether " + shm + " is in use");
  return probe.l_type != F_UNLCK;
}

}  // namespace

}  // namespace server
