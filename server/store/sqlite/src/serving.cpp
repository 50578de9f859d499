#include "serving.h"

#include <memory>
#include <optional>
#include <utility>

#include "row_codecs.h"
#include "store/store_errors.h"
#include "store/stored_values.h"

namespace server::sqlite {

namespace {

using ViewGate = ServingStore::ViewGate;

// Erases note `id` inside the caller's transaction, leaving its tombstone.
Result<void> retire_note(Database& db, std::string_view id, std::int64_t now) {
  auto erased =
      run(db, "DELETE FROM notes WHERE id = ?1", [&](Statement& erase) { erase.bind(1, id); });
  if (!erased) return erased;
  return run(db, "INSERT OR REPLACE INTO tombstones (id, gone_at) VALUES (?1, ?2)",
             [&](Statement& remember) { remember.bind(1, id).bind(2, now); });
}

// Sets note `id`'s count to `count` unless it is higher already; a note
// erased meanwhile is left alone.
Result<void> write_view_count(Database& db, std::string_view id, std::int64_t count) {
  return run(
      db,
      "INSERT INTO note_views (note_id, view_count) "
      "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM notes WHERE id = ?1) "
      "ON CONFLICT (note_id) DO UPDATE SET view_count = max(view_count, excluded.view_count)",
      [&](Statement& upsert) { upsert.bind(1, id).bind(2, count); });
}

// Reads a row of kNoteColumns for a view counted as shown: a large text
// another view holds is shared rather than read again. A text `gate`
// refuses is not read, and `refused` says so.
Result<std::int64_t> read_shown_note(Database& db, const Statement& row, std::string_view id,
                                     SharedTexts& texts, const ViewGate& gate, bool& refused,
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
Result<std::optional<Lease>> find_note(Database& db, std::string_view id, ViewOutcome& outcome) {
  static const std::string kSelect = select_sql(kNoteColumns, " FROM notes WHERE id = ?1");
  auto lease = db.cached(kSelect);
  if (!lease) return fail(lease.error());
  (**lease).bind(1, id);
  auto row = (**lease).step();
  if (!row) return fail(row.error());
  if (*row) return std::optional<Lease>(std::move(*lease));
  auto gone = has_tombstone(db, id);
  if (!gone) return fail(gone.error());
  outcome.status = *gone ? ViewOutcome::Status::gone : ViewOutcome::Status::missing;
  return std::optional<Lease>();
}

// Inserts `note` unless its ID is taken (by a note or a tombstone); false when it is.
Result<bool> insert_new_note(Database& db, const NoteRecord& note, const TokenHash& token_hash) {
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

// Deletes note `id` if `token_hash` is its deletion token's hash; an
// expired note is erased either way, and found gone.
Result<DeleteOutcome> delete_with_token(Database& db, std::string_view id,
                                        const TokenHash& token_hash, std::int64_t now,
                                        Effect& effect) {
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
    auto erased =
        run(db, "DELETE FROM notes WHERE id = ?1", [&](Statement& erase) { erase.bind(1, id); });
    if (!erased) return fail(erased.error());
  }
  effect = Effect::erased;
  return expired ? DeleteOutcome::gone : DeleteOutcome::deleted;
}

// A view's lookup on a reader's snapshot `db`. A note without a view limit
// is shown at once, its count posted to the writer's next group; a missing
// or gone note is answered; none when the view must be written before it
// is shown (a view limit, an expired note to erase).
Result<std::optional<ViewOutcome>> view_from_reader(Connections& connections, ServingState& state,
                                                    Database& db, std::string_view id,
                                                    std::int64_t now, const ViewGate& gate) {
  // Registered before the snapshot is taken, so that counts this reader
  // might not see on disk stay in memory until it ends.
  const auto ticket = state.counts.begin_read();
  ViewOutcome outcome;
  enum class Found { answered, needs_write, refused, shown };
  auto stored = [&]() -> Result<std::pair<Found, std::int64_t>> {
    auto snapshot = Snapshot::begin(db);
    if (!snapshot) return fail(snapshot.error());
    auto found = find_note(db, id, outcome);
    if (!found) return fail(found.error());
    if (!*found) return std::pair(Found::answered, 0);
    auto& select = ***found;
    const auto expires_at = select.optional_integer(5);
    if (select.optional_integer(7) || (expires_at && now >= *expires_at)) {
      return std::pair(Found::needs_write, 0);
    }
    bool refused = false;
    auto count = read_shown_note(db, select, id, state.texts, gate, refused, outcome);
    if (!count) return fail(count.error());
    return std::pair(refused ? Found::refused : Found::shown, *count);
  }();
  if (!stored || stored->first != Found::shown) {
    state.counts.end_read(ticket);
    if (!stored) return fail(stored.error());
    if (stored->first == Found::needs_write) return std::optional<ViewOutcome>();
    if (stored->first == Found::refused) return fail(view_refused());
    return std::optional(std::move(outcome));
  }
  const std::int64_t count = state.counts.count_view(ticket, outcome.note.id, stored->second);
  outcome.note.view_count = saturated(count);
  outcome.status = ViewOutcome::Status::shown;
  connections.writer().post(
      [&state, id = outcome.note.id, count](Database& writer) -> Result<Effect> {
        if (auto counted = write_view_count(writer, id, count); !counted) {
          return fail(counted.error());
        }
        state.counts.written(id, count);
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
                        const ViewGate& gate, WrittenView& view, Effect& effect) {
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
  note.view_count = saturated(view_count);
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

// A view made in the writer's next group, told once that group is on disk.
void view_in_writer(Connections& connections, ServingState& state, std::string id, std::int64_t now,
                    ViewGate gate, Done<ViewOutcome> done,
                    Connections::Clock::time_point deadline) {
  auto view = std::make_shared<WrittenView>();
  connections.write_then(
      [&state, id = std::move(id), now, view, gate = std::move(gate)](Database& db,
                                                                      Effect& effect) {
        return write_view(db, id, now, state.texts, gate, *view, effect);
      },
      [view, done = std::move(done)](Result<void> written) {
        done(written_view_outcome(std::move(*view), std::move(written)));
      },
      deadline);
}

}  // namespace

void insert_note(Connections& connections, std::shared_ptr<const NoteRecord> note,
                 TokenHash token_hash, Done<bool> done) {
  connections.write_then(
      [note = std::move(note), token_hash](Database& db, Effect&) {
        return insert_new_note(db, *note, token_hash);
      },
      std::move(done), connections.deadline());
}

void view_note(Connections& connections, ServingState& state, std::string id, std::int64_t now,
               ViewGate gate, Done<ViewOutcome> done) {
  const auto deadline = connections.deadline();
  ReaderPool* readers = connections.readers();
  if (!readers) {
    return view_in_writer(connections, state, std::move(id), now, std::move(gate), std::move(done),
                          deadline);
  }
  readers->run(
      [&connections, &state, id = std::move(id), now, gate = std::move(gate),
       done = std::move(done), deadline](Result<Database*> db) mutable {
        if (!db) return done(fail(std::move(db.error())));
        auto served = view_from_reader(connections, state, **db, id, now, gate);
        if (!served) return done(fail(std::move(served.error())));
        if (*served) return done(std::move(**served));
        view_in_writer(connections, state, std::move(id), now, std::move(gate), std::move(done),
                       deadline);
      },
      deadline);
}

void delete_note(Connections& connections, std::string id, TokenHash token_hash, std::int64_t now,
                 Done<DeleteOutcome> done) {
  connections.write_then(
      [id = std::move(id), token_hash, now](Database& db, Effect& effect) {
        return delete_with_token(db, id, token_hash, now, effect);
      },
      std::move(done), connections.deadline());
}

void insert_report(Connections& connections, ReportRecord report, Done<void> done) {
  connections.write_then(
      [report = std::move(report)](Database& db, Effect&) -> Result<void> {
        auto written = write_report_row(db, report, std::nullopt, OnConflict::fail);
        if (!written) return fail(written.error());
        return {};
      },
      std::move(done), connections.deadline());
}

void insert_contact(Connections& connections, ContactRecord contact, Done<void> done) {
  connections.write_then(
      [contact = std::move(contact)](Database& db, Effect&) -> Result<void> {
        auto written = write_contact_row(db, contact, OnConflict::fail);
        if (!written) return fail(written.error());
        return {};
      },
      std::move(done), connections.deadline());
}

}  // namespace server::sqlite
