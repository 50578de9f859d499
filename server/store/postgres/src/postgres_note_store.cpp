#include "store/postgres_note_store.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "pipeline.h"
#include "postgres.h"
#include "schema.h"
#include "store/copy_rows.h"
#include "store/shared_texts.h"
#include "store/store_errors.h"
#include "store/stored_values.h"
#include "view_counts.h"

namespace server {

namespace {

// Advisory lock keys, fixed for every instance of this program: one for
// purging, and one every running instance holds shared (and `admin copy`
// takes exclusively) for as long as it runs.
constexpr std::int64_t kPurgeLock = 0x71756f7272656c02;
constexpr std::int64_t kInUseLock = 0x71756f7272656c03;

// How soon the lock of a running instance is tried again when it could not
// be taken (the database out of reach, or an `admin copy` holding it).
constexpr std::chrono::seconds kInUseRetry{1};
// How often the thread holding it looks up from its connection.
constexpr std::chrono::milliseconds kInUsePoll{250};

// Counts of views of notes without a view limit are written within this
// time, or sooner when this many notes have counts waiting.
constexpr std::chrono::milliseconds kCountsWithin{20};
constexpr std::size_t kCountsAtOnce = 1000;
// How long writing counts rests after a failure (the database out of reach).
constexpr std::chrono::seconds kCountsRetry{1};

// The connections of the waiting calls (commands, the watcher, purges).
constexpr std::size_t kWaitingConnections = 2;

// Texts of this many bytes or more come back from a read only when asked for.
constexpr auto kSharedFrom = static_cast<std::int64_t>(SharedTexts::kMinBytes);
constexpr std::int64_t kEveryText = std::numeric_limits<std::int64_t>::max();

// A note's columns without its ID, in the order read_note_row reads them.
constexpr std::string_view kNoteColumns =
    "encrypted_content, salt, nonce, content_type, created_at, expires_at, view_count, max_views";

// Reads a note's fields but its ID and text from row `row`: salt, nonce,
// content_type, created_at, expires_at, view_count and max_views, in that
// order from column `first` on, as every statement that gives a note has them.
Result<NoteRecord> read_note_fields(const pg::Rows& rows, int row, int first, std::string id) {
  const auto content_type = models::from_string(rows.text(row, first + 2));
  if (!content_type) return fail(stored_type_error(rows.text(row, first + 2)));
  return NoteRecord{.id = std::move(id),
                    .encrypted_content = {},
                    .salt = rows.text(row, first),
                    .nonce = rows.text(row, first + 1),
                    .content_type = *content_type,
                    .created_at = rows.integer(row, first + 3),
                    .expires_at = rows.optional_integer(row, first + 4),
                    .view_count = saturated(rows.integer(row, first + 5)),
                    .max_views = narrow(rows.optional_integer(row, first + 6))};
}
static_assert(pg::kReadMaxViews - pg::kReadSalt == 6 && pg::kCountMaxViews - pg::kCountSalt == 6,
              "the view statements give a note's fields in read_note_fields' order");

// Reads row `row` of kNoteColumns into `note`, whose ID is `id`.
Result<void> read_note_row(const pg::Rows& rows, int row, std::string_view id, NoteRecord& note) {
  auto fields = read_note_fields(rows, row, 1, std::string(id));
  if (!fields) return fail(fields.error());
  note = std::move(*fields);
  note.encrypted_content = rows.text(row, 0);
  return {};
}

// A report's columns, in the order read_report_row reads them.
constexpr std::string_view kReportColumns = "id, reason, description, reporter_email, created_at";

// Reads row `row` of kReportColumns, without the IDs of the notes it names.
ReportRecord read_report_row(const pg::Rows& rows, int row) {
  return {.id = rows.text(row, 0),
          .note_ids = {},
          .reason = rows.text(row, 1),
          .description = rows.optional_text(row, 2),
          .reporter_email = rows.optional_text(row, 3),
          .created_at = rows.integer(row, 4)};
}

// A contact message's columns, in the order read_contact_row reads them.
constexpr std::string_view kContactColumns = "id, name, email, subject, message, created_at";

ContactRecord read_contact_row(const pg::Rows& rows, int row) {
  return {.id = rows.text(row, 0),
          .name = rows.text(row, 1),
          .email = rows.text(row, 2),
          .subject = rows.text(row, 3),
          .message = rows.text(row, 4),
          .created_at = rows.integer(row, 5)};
}

// "SELECT `columns``rest`", for the column lists above.
std::string select_sql(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + std::string(rest);
}

// Writes copied rows inside the caller's transaction; a row whose ID is
// kept already stays as it is.
class CopiedRowWriter final : public RowWriter {
 public:
  explicit CopiedRowWriter(pg::Connection& connection) : connection_(connection) {}

  Result<bool> note(const StoredNote& row) override {
    const NoteRecord& note = row.note;
    return insert(
        "notes (id, encrypted_content, salt, nonce, content_type, created_at, expires_at, "
        "view_count, max_views, deletion_token_hash) VALUES ($1::text, $2::text, $3::text, "
        "$4::text, $5::text, $6::bigint, $7::bigint, $8::bigint, $9::bigint, $10::bytea)",
        pg::Params()
            .text(note.id)
            .text(note.encrypted_content)
            .text(note.salt)
            .text(note.nonce)
            .text(models::to_string(note.content_type))
            .integer(note.created_at)
            .optional_integer(note.expires_at)
            .integer(note.view_count)
            .optional_integer(widen(note.max_views))
            .bytes(row.token_hash));
  }

  Result<bool> tombstone(const TombstoneRecord& row) override {
    return insert(
        "tombstones (id, gone_at, takedown_reason) VALUES ($1::text, $2::bigint, $3::text)",
        pg::Params().text(row.id).integer(row.gone_at).optional_text(row.takedown_reason));
  }

  Result<bool> report(const StoredReport& row) override {
    const ReportRecord& report = row.report;
    auto inserted = insert(
        "reports (id, reason, description, reporter_email, created_at, resolved_at) "
        "VALUES ($1::text, $2::text, $3::text, $4::text, $5::bigint, $6::bigint)",
        pg::Params()
            .text(report.id)
            .text(report.reason)
            .optional_text(report.description)
            .optional_text(report.reporter_email)
            .integer(report.created_at)
            .optional_integer(row.resolved_at));
    if (!inserted || !*inserted) return inserted;
    auto linked = connection_.exec(
        "INSERT INTO report_notes (report_id, position, note_id) "
        "SELECT $1::text, (linked.position - 1)::integer, linked.note_id "
        "FROM unnest($2::text[]) WITH ORDINALITY AS linked (note_id, position)",
        pg::Params().text(report.id).text_array(report.note_ids));
    if (!linked) return fail(linked.error());
    return true;
  }

  Result<bool> contact(const ContactRecord& row) override {
    return insert(
        "contact_messages (id, name, email, subject, message, created_at) "
        "VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, $6::bigint)",
        pg::Params()
            .text(row.id)
            .text(row.name)
            .text(row.email)
            .text(row.subject)
            .text(row.message)
            .integer(row.created_at));
  }

 private:
  Result<bool> insert(std::string_view into, const pg::Params& params) {
    auto inserted = connection_.exec(
        "INSERT INTO " + std::string(into) + " ON CONFLICT (id) DO NOTHING", params);
    if (!inserted) return fail(inserted.error());
    return inserted->affected() > 0;
  }

  pg::Connection& connection_;
};

ViewOutcome not_shown(ViewOutcome::Status status) {
  ViewOutcome outcome;
  outcome.status = status;
  return outcome;
}

// One view in progress, across the statements it takes.
struct View {
  std::string id;
  std::int64_t now = 0;
  ServingStore::ViewGate gate;
  Done<ViewOutcome> done;
  pg::Pipeline::Clock::time_point deadline;
  bool gate_asked = false;

  // Asks the gate once per view, with the size of the text to show.
  bool admitted(std::int64_t text_bytes) {
    if (!gate || gate_asked) return true;
    gate_asked = true;
    return gate(static_cast<std::size_t>(text_bytes));
  }
};

class PostgresNoteStore final : public NoteStore {
 public:
  PostgresNoteStore(const std::string& uri, std::size_t connections, const StoreSettings& settings)
      : uri_(uri),
        pool_(uri, kWaitingConnections, settings.timeout),
        timeout_(settings.timeout),
        create_(settings.create) {
    serving_.emplace(pg::Pipeline::Settings{
        .uri = uri,
        .connections = connections,
        .timeout = settings.timeout,
        .statements = pg::kServingStatements,
        .on_connect = [this](pg::Connection& connection) { return open_once(connection); }});
    flusher_ = std::jthread([this](std::stop_token stop) { write_counts(stop); });
  }

  ~PostgresNoteStore() override {
    // The serving statements end first; then the counts of the views they
    // showed are written, while the database is still at hand.
    serving_.reset();
    flusher_.request_stop();
    flusher_.join();
    pool_.close();
  }

  // Checks the database takes writes and brings its schema up to date, once.
  Result<void> open() {
    auto lease = pool_.acquire();
    if (!lease) return fail(lease.error());
    return open_once(**lease);
  }

  void insert_note(std::shared_ptr<const NoteRecord> note, TokenHash token_hash,
                   Done<bool> done) override {
    // The values are sent from the shared note, which the completion keeps
    // alive until the statement (or a rerun of it) has ended.
    pg::Params params;
    params.text(note->id)
        .text(note->encrypted_content)
        .text(note->salt)
        .text(note->nonce)
        .text(models::to_string(note->content_type))
        .integer(note->created_at)
        .optional_integer(note->expires_at)
        .optional_integer(widen(note->max_views))
        .owned_bytes(token_hash);
    std::string lock_key = note->id;
    serving_->submit(
        pg::kCreateNote, std::move(params), deadline(),
        [note, done = std::move(done)](Result<pg::Rows> rows) {
          if (!rows) return done(fail(rows.error()));
          done(rows->affected() > 0);
        },
        std::move(lock_key));
  }

  // A view reads the note without locking it. A note without a view limit
  // that has not expired is shown from that read, its view counted in
  // memory and written with the next batch; any other takes one durable
  // statement that counts the view (and retires the note on its last), and
  // is told only after it committed.
  void view_note(std::string id, std::int64_t now, ViewGate gate, Done<ViewOutcome> done) override {
    auto view = std::make_shared<View>(View{.id = std::move(id),
                                            .now = now,
                                            .gate = std::move(gate),
                                            .done = std::move(done),
                                            .deadline = deadline()});
    read_for_view(std::move(view), kSharedFrom);
  }

  void delete_note(std::string id, TokenHash token_hash, std::int64_t now,
                   Done<DeleteOutcome> done) override {
    std::string lock_key = id;
    pg::Params params;
    params.owned_text(std::move(id)).owned_bytes(token_hash).integer(now);
    serving_->submit(
        pg::kDeleteNote, std::move(params), deadline(),
        [done = std::move(done)](Result<pg::Rows> rows) {
          if (!rows) return done(fail(rows.error()));
          const std::string outcome = rows->text(0, 0);
          if (outcome == "deleted") return done(DeleteOutcome::deleted);
          if (outcome == "wrong_token") return done(DeleteOutcome::wrong_token);
          if (outcome == "gone") return done(DeleteOutcome::gone);
          done(DeleteOutcome::missing);
        },
        std::move(lock_key));
  }

  void insert_report(ReportRecord report, Done<void> done) override {
    pg::Params params;
    params.owned_text(std::move(report.id))
        .owned_text(std::move(report.reason))
        .owned_optional_text(std::move(report.description))
        .owned_optional_text(std::move(report.reporter_email))
        .integer(report.created_at)
        .text_array(report.note_ids);
    serving_->submit(pg::kInsertReport, std::move(params), deadline(), completed(std::move(done)));
  }

  void insert_contact(ContactRecord contact, Done<void> done) override {
    pg::Params params;
    params.owned_text(std::move(contact.id))
        .owned_text(std::move(contact.name))
        .owned_text(std::move(contact.email))
        .owned_text(std::move(contact.subject))
        .owned_text(std::move(contact.message))
        .integer(contact.created_at);
    serving_->submit(pg::kInsertContact, std::move(params), deadline(), completed(std::move(done)));
  }

  Result<std::int64_t> stored_bytes() override {
    return on_connection([&](pg::Connection& connection) -> Result<std::int64_t> {
      auto sum = connection.exec(
          "SELECT coalesce(sum(octet_length(encrypted_content) + octet_length(salt) + "
          "octet_length(nonce)), 0)::bigint FROM notes");
      if (!sum) return fail(sum.error());
      return sum->integer(0, 0);
    });
  }

  Result<PurgeCounts> purge(std::int64_t now) override {
    return in_transaction([&](pg::Connection& connection) -> Result<PurgeCounts> {
      PurgeCounts counts;
      // One instance purges at a time; the others find the lock taken and skip.
      auto locked =
          connection.exec("SELECT pg_try_advisory_xact_lock($1)", pg::Params().integer(kPurgeLock));
      if (!locked) return fail(locked.error());
      if (!locked->boolean(0, 0)) {
        counts.skipped = true;
        return counts;
      }
      // Rows are locked in the order the serving connections' groups and the
      // counts lock them (by ID, byte by byte): neither waits on the other
      // in a circle.
      auto erased = connection.exec(
          "WITH expired AS (SELECT id FROM notes WHERE expires_at IS NOT NULL AND expires_at <= $1 "
          "ORDER BY id COLLATE \"C\" FOR UPDATE), "
          "erased AS (DELETE FROM notes AS n USING expired WHERE n.id = expired.id RETURNING n.id) "
          "INSERT INTO tombstones (id, gone_at) "
          "SELECT id, $1 FROM erased ORDER BY id COLLATE \"C\" "
          "ON CONFLICT (id) DO UPDATE SET gone_at = EXCLUDED.gone_at",
          pg::Params().integer(now));
      if (!erased) return fail(erased.error());
      counts.expired_notes = erased->affected();
      // Takedowns are never forgotten: their IDs answer "gone" for good.
      auto forgotten = connection.exec(
          "WITH old AS (SELECT id FROM tombstones WHERE gone_at <= $1 AND takedown_reason IS NULL "
          "ORDER BY id COLLATE \"C\" FOR UPDATE) "
          "DELETE FROM tombstones AS t USING old WHERE t.id = old.id",
          pg::Params().integer(now - kTombstoneSeconds));
      if (!forgotten) return fail(forgotten.error());
      counts.forgotten_tombstones = forgotten->affected();
      return counts;
    });
  }

  Result<void> ping() override {
    return on_connection([&](pg::Connection& connection) -> Result<void> {
      if (auto one = connection.exec("SELECT 1"); !one) return fail(one.error());
      return {};
    });
  }

  Result<std::int64_t> count_notes() override {
    return on_connection([&](pg::Connection& connection) -> Result<std::int64_t> {
      auto count = connection.exec("SELECT count(*) FROM notes");
      if (!count) return fail(count.error());
      return count->integer(0, 0);
    });
  }

  Result<std::vector<ReportRecord>> open_reports() override {
    return on_connection([&](pg::Connection& connection) -> Result<std::vector<ReportRecord>> {
      // One snapshot for both queries, so the notes match the reports.
      if (auto begun = connection.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun) {
        return fail(begun.error());
      }
      auto transaction_end = [&] { (void)connection.exec("COMMIT"); };
      static const std::string kQuery = select_sql(
          kReportColumns, " FROM reports WHERE resolved_at IS NULL ORDER BY created_at, id");
      auto found = connection.exec(kQuery);
      if (!found) {
        transaction_end();
        return fail(found.error());
      }
      auto notes = connection.exec(
          "SELECT n.report_id, n.note_id FROM report_notes n JOIN reports r ON r.id = n.report_id "
          "WHERE r.resolved_at IS NULL ORDER BY n.report_id, n.position");
      transaction_end();
      if (!notes) return fail(notes.error());

      std::map<std::string, std::vector<std::string>> note_ids;
      for (int row = 0; row < notes->size(); ++row) {
        note_ids[notes->text(row, 0)].push_back(notes->text(row, 1));
      }
      std::vector<ReportRecord> reports;
      for (int row = 0; row < found->size(); ++row) {
        ReportRecord report = read_report_row(*found, row);
        report.note_ids = std::move(note_ids[report.id]);
        reports.push_back(std::move(report));
      }
      return reports;
    });
  }

  Result<std::vector<ContactRecord>> contact_messages() override {
    return on_connection([&](pg::Connection& connection) -> Result<std::vector<ContactRecord>> {
      static const std::string kQuery =
          select_sql(kContactColumns, " FROM contact_messages ORDER BY created_at, id");
      auto found = connection.exec(kQuery);
      if (!found) return fail(found.error());
      std::vector<ContactRecord> messages;
      for (int row = 0; row < found->size(); ++row) {
        messages.push_back(read_contact_row(*found, row));
      }
      return messages;
    });
  }

  Result<TakedownOutcome> take_down(std::string_view id, std::string_view reason,
                                    std::int64_t now) override {
    return in_transaction([&](pg::Connection& connection) -> Result<TakedownOutcome> {
      auto gone = connection.exec("SELECT 1 FROM tombstones WHERE id = $1", pg::Params().text(id));
      if (!gone) return fail(gone.error());
      auto erased = connection.exec("DELETE FROM notes WHERE id = $1", pg::Params().text(id));
      if (!erased) return fail(erased.error());
      auto recorded = connection.exec(
          "INSERT INTO tombstones (id, gone_at, takedown_reason) VALUES ($1, $2, $3) "
          "ON CONFLICT (id) DO UPDATE SET gone_at = EXCLUDED.gone_at, "
          "takedown_reason = EXCLUDED.takedown_reason",
          pg::Params().text(id).integer(now).text(reason));
      if (!recorded) return fail(recorded.error());
      if (erased->affected() > 0) return TakedownOutcome::erased;
      return gone->size() > 0 ? TakedownOutcome::already_gone : TakedownOutcome::unknown;
    });
  }

  Result<bool> resolve_report(std::string_view id, std::int64_t now) override {
    return on_connection([&](pg::Connection& connection) -> Result<bool> {
      auto resolved = connection.exec(
          "UPDATE reports SET resolved_at = $2 WHERE id = $1 AND resolved_at IS NULL",
          pg::Params().text(id).integer(now));
      if (!resolved) return fail(resolved.error());
      return resolved->affected() > 0;
    });
  }

  Result<CopyBatch> read_rows(CopyTable table, std::string_view after_id,
                              std::size_t limit) override {
    // A note's ID and token hash follow kNoteColumns, as columns 8 and 9.
    static const std::string kQueries[] = {
        select_sql(kNoteColumns,
                   ", id, deletion_token_hash FROM notes WHERE id COLLATE \"C\" > $1 "
                   "ORDER BY id COLLATE \"C\" LIMIT $2"),
        "SELECT id, gone_at, takedown_reason FROM tombstones WHERE id COLLATE \"C\" > $1 "
        "ORDER BY id COLLATE \"C\" LIMIT $2",
        select_sql(kReportColumns,
                   ", resolved_at FROM reports WHERE id COLLATE \"C\" > $1 "
                   "ORDER BY id COLLATE \"C\" LIMIT $2"),
        select_sql(kContactColumns,
                   " FROM contact_messages WHERE id COLLATE \"C\" > $1 "
                   "ORDER BY id COLLATE \"C\" LIMIT $2"),
    };
    return in_transaction([&](pg::Connection& connection) -> Result<CopyBatch> {
      // Keys compare bytewise, as in SQLite, whatever the database's collation.
      auto found =
          connection.exec(kQueries[static_cast<std::size_t>(table)],
                          pg::Params().text(after_id).integer(static_cast<std::int64_t>(limit)));
      if (!found) return fail(found.error());
      const pg::Rows& rows = *found;
      CopyBatch batch;
      for (int row = 0; row < rows.size(); ++row) {
        switch (table) {
          case CopyTable::notes: {
            StoredNote stored;
            if (auto read = read_note_row(rows, row, rows.text(row, 8), stored.note); !read) {
              return fail(read.error());
            }
            const auto hash = rows.bytes(row, 9);
            std::copy_n(hash.begin(), std::min(hash.size(), stored.token_hash.size()),
                        stored.token_hash.begin());
            batch.notes.push_back(std::move(stored));
            break;
          }
          case CopyTable::tombstones:
            batch.tombstones.push_back({.id = rows.text(row, 0),
                                        .gone_at = rows.integer(row, 1),
                                        .takedown_reason = rows.optional_text(row, 2)});
            break;
          case CopyTable::reports:
            batch.reports.push_back({.report = read_report_row(rows, row),
                                     .resolved_at = rows.optional_integer(row, 5)});
            break;
          case CopyTable::contacts:
            batch.contacts.push_back(read_contact_row(rows, row));
            break;
        }
      }
      for (auto& stored : batch.reports) {
        auto notes = connection.exec(
            "SELECT note_id FROM report_notes WHERE report_id = $1 ORDER BY position",
            pg::Params().text(stored.report.id));
        if (!notes) return fail(notes.error());
        for (int row = 0; row < notes->size(); ++row) {
          stored.report.note_ids.push_back(notes->text(row, 0));
        }
      }
      return batch;
    });
  }

  Result<std::int64_t> write_rows(const CopyBatch& rows) override {
    return in_transaction([&](pg::Connection& connection) -> Result<std::int64_t> {
      CopiedRowWriter writer(connection);
      return write_batch(rows, writer);
    });
  }

  // Every running instance holds kInUseLock shared on a connection of its
  // own, taken again at once when that connection is lost; taking it
  // exclusively here fails while any does. Held from then on, on a
  // connection kept for it, it makes the next `admin copy` find this one.
  Result<bool> open_elsewhere() override {
    std::lock_guard lock(in_use_mutex_);
    if (!in_use_ || !in_use_->healthy()) {
      auto connection = pg::Connection::connect(uri_, timeout_);
      if (!connection) return fail(connection.error());
      in_use_.emplace(std::move(*connection));
    }
    auto taken = in_use_->exec("SELECT pg_try_advisory_lock($1)", pg::Params().integer(kInUseLock));
    if (!taken) return fail(taken.error());
    return !taken->boolean(0, 0);
  }

  // Holds kInUseLock shared for as long as the store is open. It is taken
  // once here, before the store serves, so that an `admin copy` run right
  // after the start finds it; a thread then watches its connection and,
  // when it is lost (or the database could not be reached yet), connects
  // and takes the lock again at once.
  void hold_in_use_lock() {
    holder_ = std::jthread([this, held = take_in_use_lock()](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        if (!held) held = take_in_use_lock();
        if (!held) {
          pause(stop, kInUseRetry);
          continue;
        }
        // The server ending the session (a restart, pg_terminate_backend)
        // makes the socket readable, and the connection is found broken.
        while (!stop.stop_requested() && held->healthy()) {
          pollfd ready{.fd = held->socket(), .events = POLLIN, .revents = 0};
          (void)::poll(&ready, 1, static_cast<int>(kInUsePoll.count()));
        }
        held.reset();
      }
    });
  }

 private:
  // A new connection holding kInUseLock shared, or none if the database
  // cannot be reached or refuses it.
  std::optional<pg::Connection> take_in_use_lock() {
    auto connection = pg::Connection::connect(uri_, timeout_);
    if (!connection) return std::nullopt;
    auto taken = connection->exec("SELECT pg_try_advisory_lock_shared($1)",
                                  pg::Params().integer(kInUseLock));
    if (!taken || !taken->boolean(0, 0)) return std::nullopt;
    return std::move(*connection);
  }

  pg::Pipeline::Clock::time_point deadline() const { return pg::Pipeline::Clock::now() + timeout_; }

  // Waits `how_long`, or less if `stop` is asked for.
  static void pause(std::stop_token stop, std::chrono::milliseconds how_long) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, how_long, [] { return false; });
  }

  static pg::Pipeline::Completion completed(Done<void> done) {
    return [done = std::move(done)](Result<pg::Rows> rows) {
      if (!rows) return done(fail(rows.error()));
      done({});
    };
  }

  // Reads note `view->id` for a view, with texts below `text_below` bytes.
  void read_for_view(std::shared_ptr<View> view, std::int64_t text_below) {
    const std::uint64_t ticket = counts_.begin_read();
    pg::Params params;
    // Borrowed from the view, which the completion keeps alive.
    params.text(view->id).integer(view->now).integer(text_below);
    serving_->submit(pg::kReadNote, std::move(params), view->deadline,
                     [this, view, ticket, text_below](Result<pg::Rows> rows) {
                       if (!rows) {
                         counts_.end_read(ticket);
                         return view->done(fail(rows.error()));
                       }
                       after_read(view, ticket, text_below, *rows);
                     });
  }

  void after_read(const std::shared_ptr<View>& view, std::uint64_t ticket, std::int64_t text_below,
                  const pg::Rows& rows) {
    using namespace pg;
    if (!rows.boolean(0, kReadFound)) {
      counts_.end_read(ticket);
      return view->done(not_shown(rows.boolean(0, kReadTombstone) ? ViewOutcome::Status::gone
                                                                  : ViewOutcome::Status::missing));
    }
    const auto expires_at = rows.optional_integer(0, kReadExpiresAt);
    if (!rows.is_null(0, kReadMaxViews) || (expires_at && *expires_at <= view->now)) {
      counts_.end_read(ticket);
      return count_durably(view, rows);
    }
    auto shown = show_counted_later(*view, ticket, text_below, rows);
    if (!shown) {
      counts_.end_read(ticket);
      return view->done(fail(shown.error()));
    }
    if (!*shown) {
      // A large text no view in flight holds: read once more, with it.
      counts_.end_read(ticket);
      return read_for_view(view, kEveryText);
    }
    view->done(std::move(**shown));
  }

  // Shows a note without a view limit from its read, its view counted here
  // and written with the next batch; none when its text must be read apart.
  Result<std::optional<ViewOutcome>> show_counted_later(View& view, std::uint64_t ticket,
                                                        std::int64_t text_below,
                                                        const pg::Rows& rows) {
    using namespace pg;
    const std::int64_t text_bytes = rows.integer(0, kReadTextBytes);
    if (!view.admitted(text_bytes)) return fail(view_refused());
    const auto snapshot = Snapshot::parse(rows.text(0, kReadSnapshot));
    if (!snapshot) return fail("database: a read's snapshot was not understood");
    auto fields = read_note_fields(rows, 0, kReadSalt, view.id);
    if (!fields) return fail(fields.error());
    ViewOutcome outcome{
        .status = ViewOutcome::Status::shown, .note = std::move(*fields), .shared_text = nullptr};
    NoteRecord& note = outcome.note;
    if (rows.is_null(0, kReadText)) {
      if (text_below == kEveryText) return fail("database: a shown note's text went missing");
      outcome.shared_text = texts_.find(view.id, note.created_at);
      if (!outcome.shared_text) return std::nullopt;
    } else if (SharedTexts::shares(static_cast<std::size_t>(text_bytes))) {
      outcome.shared_text = texts_.share(view.id, note.created_at, rows.text(0, kReadText));
    } else {
      note.encrypted_content = rows.text(0, kReadText);
    }
    note.view_count =
        saturated(counts_.count_view(ticket, view.id, rows.integer(0, kReadViewCount), *snapshot));
    return outcome;
  }

  // Counts a view of a limited or expired note in one durable statement,
  // which retires the note on its last view; told once it committed.
  void count_durably(const std::shared_ptr<View>& view, const pg::Rows& read) {
    using namespace pg;
    const std::int64_t text_bytes = read.integer(0, kReadTextBytes);
    const auto expires_at = read.optional_integer(0, kReadExpiresAt);
    const auto max_views = read.optional_integer(0, kReadMaxViews);
    const bool may_show = (!expires_at || *expires_at > view->now) &&
                          (!max_views || read.integer(0, kReadViewCount) < *max_views);
    if (may_show && !view->admitted(text_bytes)) return view->done(fail(view_refused()));
    // A copy in flight is held across the statement, so that it is still
    // there to serve the view once it is counted.
    std::shared_ptr<const std::string> held;
    if (may_show && SharedTexts::shares(static_cast<std::size_t>(text_bytes))) {
      held = texts_.find(view->id, read.integer(0, kReadCreatedAt));
    }
    Params params;
    params.text(view->id).integer(view->now).integer(held ? kSharedFrom : kEveryText);
    serving_->submit(
        kCountView, std::move(params), view->deadline,
        [this, view, held](Result<Rows> rows) {
          view->done(rows ? counted(*view, *rows) : fail(rows.error()));
        },
        view->id);
  }

  Result<ViewOutcome> counted(const View& view, const pg::Rows& rows) {
    using namespace pg;
    const std::string found = rows.text(0, kCountOutcome);
    if (found != "shown") {
      return not_shown(found == "gone" ? ViewOutcome::Status::gone : ViewOutcome::Status::missing);
    }
    auto fields = read_note_fields(rows, 0, kCountSalt, view.id);
    if (!fields) return fail(fields.error());
    ViewOutcome outcome{
        .status = ViewOutcome::Status::shown, .note = std::move(*fields), .shared_text = nullptr};
    NoteRecord& note = outcome.note;
    if (rows.is_null(0, kCountText)) {
      // Counted as shown: only now may a text in flight serve it.
      outcome.shared_text = texts_.find(view.id, note.created_at);
      if (!outcome.shared_text) return fail("database: a counted note's text went missing");
    } else if (std::string text = rows.text(0, kCountText); SharedTexts::shares(text.size())) {
      outcome.shared_text = texts_.share(view.id, note.created_at, std::move(text));
    } else {
      note.encrypted_content = std::move(text);
    }
    return outcome;
  }

  // Writes the counts of views of notes without a view limit, batch by
  // batch, on a connection of its own, until stopped with none waiting.
  void write_counts(std::stop_token stop) {
    std::optional<pg::Connection> connection;
    while (auto batch = counts_.next_batch(stop, kCountsWithin, kCountsAtOnce)) {
      if (write_counts_batch(connection, *batch)) {
        counts_.written(batch->number);
        continue;
      }
      counts_.failed(batch->number);
      if (stop.stop_requested()) return;  // lost, as a crash would lose them
      pause(stop, kCountsRetry);
    }
  }

  // Adds one batch's counts in one transaction whose ID is known before it
  // writes (pg::ViewCounts); false when nothing was written.
  bool write_counts_batch(std::optional<pg::Connection>& connection,
                          const pg::ViewCounts::Batch& batch) {
    const auto until = deadline();
    if (!connection || !connection->healthy()) {
      connection.reset();
      auto made = pg::Connection::connect(uri_, timeout_, until);
      if (!made) return false;
      connection.emplace(std::move(*made));
    }
    connection->set_deadline(until);
    auto transaction = pg::Transaction::begin(*connection);
    if (!transaction) return false;
    auto xid = connection->exec("SELECT pg_current_xact_id()::text::bigint");
    if (!xid) return false;
    counts_.writing(batch.number, static_cast<std::uint64_t>(xid->integer(0, 0)));
    // Locked in the order the serving connections' groups lock notes (by
    // ID, byte by byte): neither waits on the other in a circle.
    auto locked = connection->exec(
        "SELECT 1 FROM notes WHERE id = ANY($1::text[]) ORDER BY id COLLATE \"C\" FOR UPDATE",
        pg::Params().text_array(batch.ids));
    if (!locked) return false;
    auto added = connection->exec(
        "UPDATE notes AS n SET view_count = n.view_count + counted.views "
        "FROM unnest($1::text[], $2::bigint[]) AS counted (id, views) WHERE n.id = counted.id",
        pg::Params().text_array(batch.ids).integer_array(batch.views));
    if (!added) return false;
    // A commit cut short may or may not have happened: counted as written.
    (void)transaction->commit();
    return true;
  }

  Result<void> open_once(pg::Connection& connection) {
    if (opened_) return {};
    std::lock_guard lock(open_mutex_);
    if (opened_) return {};
    // A standby or a database set read-only would fail every write.
    auto read_only = connection.exec(
        "SELECT pg_is_in_recovery() OR current_setting('transaction_read_only') = 'on'");
    if (!read_only) return fail(read_only.error());
    if (read_only->boolean(0, 0)) {
      return fail("database: it accepts only reads (a standby, or set read-only)");
    }
    if (!create_) {
      // A mistyped database name must not become a new, empty store.
      auto schema = connection.exec("SELECT to_regclass('quorrel_schema') IS NOT NULL");
      if (!schema) return fail(schema.error());
      if (!schema->boolean(0, 0)) {
        return fail("database: it holds no notes tables (only the service creates them)");
      }
    }
    if (auto done = pg::migrate(connection); !done) return done;
    opened_ = true;
    return {};
  }

  // Runs `work` on a connection leased from the pool for the call. A store
  // made while the database was out of reach opens it here, on first use.
  // The whole call, the wait for a connection and every command, ends
  // within the timeout.
  template <class Work>
  auto on_connection(Work&& work) -> decltype(work(std::declval<pg::Connection&>())) {
    auto lease = pool_.acquire(deadline());
    if (!lease) return fail(lease.error());
    if (auto opened = open_once(**lease); !opened) return fail(opened.error());
    return work(**lease);
  }

  // Runs `work` in one transaction on a leased connection, committed when
  // `work` succeeds and rolled back when it fails.
  template <class Work>
  auto in_transaction(Work&& work) -> decltype(work(std::declval<pg::Connection&>())) {
    return on_connection([&](pg::Connection& connection) -> decltype(work(connection)) {
      auto transaction = pg::Transaction::begin(connection);
      if (!transaction) return fail(transaction.error());
      auto result = work(connection);
      if (!result) return result;
      if (auto done = transaction->commit(); !done) return fail(done.error());
      return result;
    });
  }

  const std::string uri_;
  pg::Pool pool_;  // for the calls that wait
  const std::chrono::milliseconds timeout_;
  const bool create_;
  std::mutex open_mutex_;
  std::atomic<bool> opened_ = false;
  SharedTexts texts_;
  pg::ViewCounts counts_;
  std::optional<pg::Pipeline> serving_;
  // The connection open_elsewhere() asks on, and holds the lock on.
  std::mutex in_use_mutex_;
  std::optional<pg::Connection> in_use_;
  std::jthread flusher_;  // writes counts_
  std::jthread holder_;   // holds the lock of a running instance; last: stopped first
};

}  // namespace

Result<std::unique_ptr<NoteStore>> open_postgres_note_store(const std::string& uri,
                                                            std::size_t connections,
                                                            const StoreSettings& settings) {
  auto store =
      std::make_unique<PostgresNoteStore>(uri, std::max<std::size_t>(connections, 1), settings);
  // A database out of reach may only be starting (at boot, say): the store
  // opens it on first use, and answers "unavailable" until then.
  if (auto opened = store->open(); !opened && !is_unavailable(opened.error())) {
    return fail(opened.error());
  }
  if (settings.serving) store->hold_in_use_lock();
  return std::unique_ptr<NoteStore>(std::move(store));
}

void set_postgres_notice_log(void (*log)(std::string_view message)) {
  pg::set_notice_sink(log);
}

}  // namespace server
