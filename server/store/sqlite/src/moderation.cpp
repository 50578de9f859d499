/*
 * Erases notes, leaves tombstones in their place, closes reports, and answers the queue and gauge
 * queries. Each change is one callback given to connections.write and each question one given to
 * connections.read, and a failing statement ends its callback with that error. An expiry leaves a
 * tombstone without a takedown_reason and a takedown one with it, which decides whether purge may
 * later drop it. Steps inside a callback depend on their order, because db.changes() tells only of
 * the latest statement.
 */
#include "moderation.h"

#include <string>

#include "row_codecs.h"

namespace server::sqlite {

// The tombstones are written first because their SELECT reads the very rows the DELETE then
// removes. Both statements use the same `now` and the same condition, so they cover the same
// notes: at now = 500 a note with expires_at 500 goes and one with 501 stays.
Result<PurgeCounts> purge(Connections& connections, std::int64_t now) {
  return connections.write([&](Database& db, Effect& effect) -> Result<PurgeCounts> {
    auto remembered =
        run(db,
            "INSERT OR REPLACE INTO tombstones (id, gone_at) "
            "SELECT id, ?1 FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1",
            [&](Statement& remember) { remember.bind(1, now); });
    if (!remembered) return fail(remembered.error());

    PurgeCounts counts;
    auto erased = run(db, "DELETE FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1",
                      [&](Statement& erase) { erase.bind(1, now); });
    if (!erased) return fail(erased.error());
    // Read before the next DELETE runs, which would replace the count with its own.
    counts.expired_notes = db.changes();

    // Takedowns are never forgotten: their IDs answer "gone" for good.
    auto forgotten =
        run(db, "DELETE FROM tombstones WHERE gone_at <= ?1 AND takedown_reason IS NULL",
            [&](Statement& forget) { forget.bind(1, now - kTombstoneSeconds); });
    if (!forgotten) return fail(forgotten.error());
    counts.forgotten_tombstones = db.changes();

    // Forgotten tombstones alone do not set the effect; only deleted notes do.
    if (counts.expired_notes > 0) effect = Effect::erased;
    return counts;
  });
}

Result<void> ping(Connections& connections) {
  return connections.read([](Database& db) -> Result<void> {
    auto one = db.query_integer("SELECT 1");
    if (!one) return fail(one.error());
    return {};
  });
}

// Counts rows as stored, so notes past their expiry are included until purge removes them.
Result<std::int64_t> count_notes(Connections& connections) {
  return connections.read(
      [](Database& db) { return db.query_integer("SELECT count(*) FROM notes"); });
}

Result<std::int64_t> stored_bytes(Connections& connections) {
  return connections.read(
      [](Database& db) { return db.query_integer("SELECT bytes FROM stored_bytes"); });
}

Result<std::vector<ReportRecord>> open_reports(Connections& connections) {
  static const std::string kQuery =
      select_sql(kReportColumns, " FROM reports WHERE resolved_at IS NULL ORDER BY created_at, id");
  return connections.read([](Database& db) -> Result<std::vector<ReportRecord>> {
    std::vector<ReportRecord> reports;
    auto listed = select_rows(
        db, kQuery, [&](const Statement& row) { reports.push_back(read_report_row(row)); });
    if (!listed) return fail(listed.error());
    // The linked note IDs are fetched in a second pass, one query for each report, after the
    // listing has finished.
    for (auto& report : reports) {
      if (auto linked = read_report_notes(db, report); !linked) return fail(linked.error());
    }
    return reports;
  });
}

Result<std::vector<ContactRecord>> contact_messages(Connections& connections) {
  static const std::string kQuery =
      select_sql(kContactColumns, " FROM contact_messages ORDER BY created_at, id");
  return connections.read([](Database& db) -> Result<std::vector<ContactRecord>> {
    std::vector<ContactRecord> messages;
    auto listed = select_rows(
        db, kQuery, [&](const Statement& row) { messages.push_back(read_contact_row(row)); });
    if (!listed) return fail(listed.error());
    return messages;
  });
}

// Whatever the ID was, it ends with a tombstone carrying this reason and time, even if no note
// ever had it. A tombstone left by expiry is overwritten, and with a reason set purge no longer
// forgets it.
Result<TakedownOutcome> take_down(Connections& connections, std::string_view id,
                                  std::string_view reason, std::int64_t now) {
  return connections.write([&](Database& db, Effect& effect) -> Result<TakedownOutcome> {
    // Asked before the upsert below, after which a tombstone exists in every case and already_gone
    // could not be told from unknown.
    auto gone = has_tombstone(db, id);
    if (!gone) return fail(gone.error());
    auto erased =
        run(db, "DELETE FROM notes WHERE id = ?1", [&](Statement& erase) { erase.bind(1, id); });
    if (!erased) return fail(erased.error());
    // Taken before the upsert, which would set the count anew.
    const bool had_note = db.changes() > 0;
    auto recorded =
        run(db,
            "INSERT INTO tombstones (id, gone_at, takedown_reason) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (id) DO UPDATE SET gone_at = excluded.gone_at, "
            "takedown_reason = excluded.takedown_reason",
            [&](Statement& record) { record.bind(1, id).bind(2, now).bind(3, reason); });
    if (!recorded) return fail(recorded.error());
    if (had_note) {
      effect = Effect::erased;
      return TakedownOutcome::erased;
    }
    return *gone ? TakedownOutcome::already_gone : TakedownOutcome::unknown;
  });
}

// Gives true only for the call that closes the report. An unknown ID or a report already resolved
// matches no row and gives false, and the first resolved_at stays.
Result<bool> resolve_report(Connections& connections, std::string_view id, std::int64_t now) {
  return connections.write([&](Database& db, Effect&) -> Result<bool> {
    auto resolved =
        run(db, "UPDATE reports SET resolved_at = ?2 WHERE id = ?1 AND resolved_at IS NULL",
            [&](Statement& resolve) { resolve.bind(1, id).bind(2, now); });
    if (!resolved) return fail(resolved.error());
    return db.changes() > 0;
  });
}

}  // namespace server::sqlite
