// The store table on a real PostgreSQL, and what only the shared backend
// does: migrating once under a lock, purging on one instance at a time,
// refusing a read-only database, or one without its tables when told not to
// create them, and coming back after the database did; and what its
// pipelined connections must keep: each request its own outcome, in a group
// of writes too, a lost connection failing only its own requests, groups on
// several connections never deadlocking, writes waiting for a group to end
// while two commit, counts written in batches yet shown one by one, and no
// serving call waiting for the database.

#include "store/postgres_note_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "note_store_cases.h"
#include "postgres.h"
#include "samples.h"
#include "served.h"
#include "store/store_errors.h"
#include "support/postgres_cluster.h"

namespace server {
namespace {

using test_support::cluster;
using Status = ViewOutcome::Status;

// Far longer than anything here takes on a busy machine.
constexpr std::chrono::seconds kPatience{60};

std::string fresh_database() {
  auto uri = cluster().create_database();
  EXPECT_TRUE(uri) << uri.error();
  return uri.value_or("");
}

void run_sql(const std::string& uri, const std::string& sql) {
  auto connection = pg::Connection::connect(uri);
  ASSERT_TRUE(connection) << connection.error().message;
  auto done = connection->run_script(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// The one integer `sql` gives, read on `connection`.
std::int64_t query_integer(pg::Connection& connection, const std::string& sql) {
  auto rows = connection.exec(sql);
  EXPECT_TRUE(rows) << rows.error().message;
  return rows && rows->size() == 1 ? rows->integer(0, 0) : -1;
}

// Asks `sql` (one integer) again and again until it gives `wanted`, for
// kPatience at most; the last answer.
std::int64_t await_integer(pg::Connection& connection, const std::string& sql,
                           std::int64_t wanted) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  std::int64_t found = query_integer(connection, sql);
  while (found != wanted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    found = query_integer(connection, sql);
  }
  return found;
}

// Store backends of this test's database waiting for a lock.
constexpr const char* kWaitingOnALock =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND application_name = 'quorrel-server' AND wait_event_type = 'Lock'";

StoreUnderTest open_postgres() {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 4);
  EXPECT_TRUE(store) << store.error().message;
  if (!store) return {};
  return StoreUnderTest{
      .store = std::move(*store),
      .open_another = [uri] { return open_postgres_note_store(uri, 4); },
      .sql = [uri](const std::string& sql) { run_sql(uri, sql); },
      .keep_alive = nullptr,
  };
}

INSTANTIATE_TEST_SUITE_P(Postgres, NoteStoreTest,
                         ::testing::Values(StoreBackend{"Postgres", open_postgres}), backend_name);

TEST(PostgresNoteStore, InstancesStartingTogetherMigrateOnce) {
  const std::string uri = fresh_database();
  std::vector<Result<std::unique_ptr<NoteStore>>> opened;
  for (int i = 0; i < 4; ++i) opened.emplace_back(fail("not opened"));
  std::vector<std::thread> starters;
  for (auto& slot : opened) {
    starters.emplace_back([&slot, &uri] { slot = open_postgres_note_store(uri, 1); });
  }
  for (auto& starter : starters) starter.join();
  for (auto& store : opened) ASSERT_TRUE(store) << store.error().message;
  auto connection = pg::Connection::connect(uri);
  ASSERT_TRUE(connection);
  auto versions = connection->exec("SELECT version FROM quorrel_schema");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), 1);
  EXPECT_EQ(versions->integer(0, 0), 2);
}

TEST(PostgresNoteStore, OnlyOneInstancePurgesAtATime) {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 2);
  ASSERT_TRUE(store) << store.error().message;
  // Another instance in the middle of its purge holds the lock.
  auto other = pg::Connection::connect(uri);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->run_script("BEGIN; SELECT pg_advisory_xact_lock(8175563235897207810)"));
  auto purged = (*store)->purge(kNow);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_TRUE(purged->skipped);
  ASSERT_TRUE(other->run_script("COMMIT"));
  purged = (*store)->purge(kNow);
  ASSERT_TRUE(purged);
  EXPECT_FALSE(purged->skipped);
}

TEST(PostgresNoteStore, RefusesADatabaseThatOnlyAcceptsReads) {
  const std::string uri = fresh_database();
  const std::string name = uri.substr(uri.rfind('/') + 1);
  run_sql(cluster().uri(), "ALTER DATABASE " + name + " SET default_transaction_read_only = on");
  auto store = open_postgres_note_store(uri, 1);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message.find("only reads"), std::string::npos) << store.error().message;
}

TEST(PostgresNoteStore, OpenedWithoutCreateRefusesADatabaseWithoutItsTables) {
  const std::string uri = fresh_database();
  auto refused = open_postgres_note_store(uri, 1, {.create = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "database: it holds no notes tables (only the service creates them)");
  auto connection = pg::Connection::connect(uri);
  ASSERT_TRUE(connection);
  auto tables = connection->exec(
      "SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
      "'information_schema')");
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->integer(0, 0), 0);
  // Once the service has made them, it opens.
  ASSERT_TRUE(open_postgres_note_store(uri, 1));
  EXPECT_TRUE(open_postgres_note_store(uri, 1, {.create = false}));
}

TEST(PostgresNoteStore, UnreachableDatabaseOpensAndIsReportedAsUnavailable) {
  // A port nobody listens on: the cluster's own, plus one.
  std::string uri = cluster().uri();
  const auto colon = uri.rfind(':');
  const int port = std::stoi(uri.substr(colon + 1));
  uri = uri.substr(0, colon + 1) + std::to_string(port + 1) + "/postgres?connect_timeout=2";
  // It may only be starting: the store opens, and answers unavailable until it can.
  auto store = open_postgres_note_store(uri, 1);
  ASSERT_TRUE(store) << store.error().message;
  auto ping = (*store)->ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(is_unavailable(ping.error())) << ping.error().message;
  auto count = (*store)->count_notes();
  ASSERT_FALSE(count);
  EXPECT_TRUE(is_unavailable(count.error()));
  auto inserted = served::insert_note(**store, sample_note("n"), hash_token("t"));
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(is_unavailable(inserted.error())) << inserted.error().message;
}

// Requests queued together on one connection share its round trips, yet
// each is a transaction of its own: one that fails takes nothing of the
// others with it, before or after it.
TEST(PostgresNoteStore, RequestsSharingAConnectionEachGetTheirOwnOutcome) {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 1);
  ASSERT_TRUE(store) << store.error().message;
  const ReportRecord report{.id = "report-1", .note_ids = {"a"}, .reason = "spam"};
  served::Told<bool> first, second;
  served::Told<void> reported, reported_again, contacted;
  (*store)->insert_note(std::make_shared<const NoteRecord>(sample_note("a")), hash_token("t"),
                        first.done());
  (*store)->insert_report(report, reported.done());
  (*store)->insert_report(report, reported_again.done());  // its ID is taken
  (*store)->insert_note(std::make_shared<const NoteRecord>(sample_note("b")), hash_token("t"),
                        second.done());
  (*store)->insert_contact(sample_contact(), contacted.done());
  auto first_outcome = first.wait();
  ASSERT_TRUE(first_outcome) << first_outcome.error().message;
  EXPECT_TRUE(*first_outcome);
  EXPECT_TRUE(reported.wait());
  auto refused = reported_again.wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::failure) << refused.error().message;
  EXPECT_EQ(second.wait(), true);
  EXPECT_TRUE(contacted.wait());

  auto connection = pg::Connection::connect(uri);
  ASSERT_TRUE(connection);
  EXPECT_EQ(query_integer(*connection, "SELECT count(*) FROM notes"), 2);
  EXPECT_EQ(query_integer(*connection, "SELECT count(*) FROM report_notes"), 1);
  EXPECT_EQ(query_integer(*connection, "SELECT count(*) FROM contact_messages"), 1);
}

// Starts a deletion of `id` that waits on the row `holder` locks, and
// returns once it waits: the one connection of `store` then has a write in
// flight, and the writes asked for meanwhile queue up for one group.
void hold_writes(NoteStore& store, pg::Connection& holder, pg::Connection& watcher,
                 const std::string& id, served::Told<DeleteOutcome>& blocked) {
  ASSERT_TRUE(holder.run_script("BEGIN; SELECT 1 FROM notes WHERE id = '" + id + "' FOR UPDATE"));
  store.delete_note(id, hash_token("t"), kNow, blocked.done());
  ASSERT_EQ(await_integer(watcher, kWaitingOnALock, 1), 1);
}

// Ends the store's sessions that wait for a lock, as the server would
// when it goes away under them.
void end_waiting_sessions(pg::Connection& watcher) {
  ASSERT_TRUE(watcher.run_script(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
      "current_database() AND application_name = 'quorrel-server' AND wait_event_type = 'Lock'"));
}

// A connection the server ends while statements are on it fails those as
// unavailable; the requests after them are served on a new one.
TEST(PostgresNoteStore, AConnectionLostMidPipelineFailsItsRequestsAsUnavailable) {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 1, {.timeout = kPatience});
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(served::insert_note(**store, sample_note("held"), hash_token("t")));
  // Another session holds the note's row: a deletion of it waits there,
  // and what is sent after it waits behind it.
  auto holder = pg::Connection::connect(uri);
  auto watcher = pg::Connection::connect(uri);
  ASSERT_TRUE(holder && watcher);
  served::Told<DeleteOutcome> blocked;
  hold_writes(**store, *holder, *watcher, "held", blocked);
  std::vector<served::Told<bool>> behind(5);
  for (std::size_t i = 0; i < behind.size(); ++i) {
    (*store)->insert_note(
        std::make_shared<const NoteRecord>(sample_note("behind-" + std::to_string(i))),
        hash_token("t"), behind[i].done());
  }
  end_waiting_sessions(*watcher);

  auto lost = blocked.wait();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(is_unavailable(lost.error())) << lost.error().message;
  for (auto& told : behind) {
    auto outcome = told.wait();
    if (!outcome) {
      EXPECT_TRUE(is_unavailable(outcome.error())) << outcome.error().message;
    }
  }
  ASSERT_TRUE(holder->run_script("COMMIT"));
  EXPECT_EQ(served::insert_note(**store, sample_note("after"), hash_token("t")), true);
  EXPECT_EQ(served::delete_note(**store, "held", hash_token("t"), kNow), DeleteOutcome::deleted);
}

// Writes committed as one group, one of which fails: the group is rolled
// back, and each write is run again alone, to the outcome it would have
// had alone.
TEST(PostgresNoteStore, AGroupWithAFailingWriteGivesEveryOtherWriteItsOwnOutcome) {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 1, {.timeout = kPatience});
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(served::insert_note(**store, sample_note("held"), hash_token("t")));
  ASSERT_TRUE(served::insert_note(**store, sample_note("doomed"), hash_token("t")));
  auto holder = pg::Connection::connect(uri);
  auto watcher = pg::Connection::connect(uri);
  ASSERT_TRUE(holder && watcher);
  served::Told<DeleteOutcome> blocked;
  hold_writes(**store, *holder, *watcher, "held", blocked);

  const ReportRecord report{.id = "report-1", .note_ids = {"a"}, .reason = "spam"};
  served::Told<bool> created, created_again;
  served::Told<void> reported, reported_again, contacted;
  served::Told<DeleteOutcome> deleted, refused;
  (*store)->insert_note(std::make_shared<const NoteRecord>(sample_note("a")), hash_token("t"),
                        created.done());
  (*store)->insert_report(report, reported.done());
  (*store)->delete_note("doomed", hash_token("wrong"), kNow, refused.done());
  (*store)->insert_note(std::make_shared<const NoteRecord>(sample_note("a")), hash_token("t"),
                        created_again.done());             // taken
  (*store)->insert_report(report, reported_again.done());  // its ID is taken: fails
  (*store)->delete_note("doomed", hash_token("t"), kNow, deleted.done());
  (*store)->insert_contact(sample_contact(), contacted.done());
  ASSERT_TRUE(holder->run_script("COMMIT"));
  EXPECT_EQ(blocked.wait(), DeleteOutcome::deleted);

  EXPECT_EQ(created.wait(), true);
  EXPECT_EQ(created_again.wait(), false);
  EXPECT_TRUE(reported.wait());
  auto failed = reported_again.wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::failure) << failed.error().message;
  EXPECT_EQ(refused.wait(), DeleteOutcome::wrong_token);
  EXPECT_EQ(deleted.wait(), DeleteOutcome::deleted);
  EXPECT_TRUE(contacted.wait());
  EXPECT_EQ(query_integer(*watcher, "SELECT count(*) FROM notes"), 1);
  EXPECT_EQ(query_integer(*watcher, "SELECT count(*) FROM report_notes"), 1);
  EXPECT_EQ(query_integer(*watcher, "SELECT count(*) FROM contact_messages"), 1);
}

// The connection of a group ended while the group waits on a row: every
// write of it fails as unavailable, none is kept, and the next requests are
// served on a new connection.
TEST(PostgresNoteStore, AConnectionLostMidGroupFailsItsWritesAsUnavailable) {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 1, {.timeout = kPatience});
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(served::insert_note(**store, sample_note("held"), hash_token("t")));
  ASSERT_TRUE(served::insert_note(**store, sample_note("locked"), hash_token("t")));
  auto holder = pg::Connection::connect(uri);
  auto locker = pg::Connection::connect(uri);
  auto watcher = pg::Connection::connect(uri);
  ASSERT_TRUE(holder && locker && watcher);
  ASSERT_TRUE(locker->run_script("BEGIN; SELECT 1 FROM notes WHERE id = 'locked' FOR UPDATE"));
  served::Told<DeleteOutcome> blocked;
  hold_writes(**store, *holder, *watcher, "held", blocked);

  std::vector<served::Told<bool>> created(3);
  served::Told<DeleteOutcome> waits;
  (*store)->insert_note(std::make_shared<const NoteRecord>(sample_note("a")), hash_token("t"),
                        created[0].done());
  (*store)->delete_note("locked", hash_token("t"), kNow, waits.done());
  (*store)->insert_note(std::make_shared<const NoteRecord>(sample_note("b")), hash_token("t"),
                        created[1].done());
  (*store)->insert_note(std::make_shared<const NoteRecord>(sample_note("c")), hash_token("t"),
                        created[2].done());
  ASSERT_TRUE(holder->run_script("COMMIT"));
  EXPECT_EQ(blocked.wait(), DeleteOutcome::deleted);
  // The group is sent and waits on the row `locker` holds.
  ASSERT_EQ(await_integer(*watcher, kWaitingOnALock, 1), 1);
  end_waiting_sessions(*watcher);

  auto lost = waits.wait();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(is_unavailable(lost.error())) << lost.error().message;
  for (auto& told : created) {
    auto outcome = told.wait();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(is_unavailable(outcome.error())) << outcome.error().message;
  }
  EXPECT_EQ(query_integer(*watcher, "SELECT count(*) FROM notes"), 1);
  ASSERT_TRUE(locker->run_script("COMMIT"));
  EXPECT_EQ(served::insert_note(**store, sample_note("a"), hash_token("t")), true);
  EXPECT_EQ(served::delete_note(**store, "locked", hash_token("t"), kNow), DeleteOutcome::deleted);
}

// A group that waits on a row lock lets a second start on another
// connection, but no third: writes asked for while two groups commit wait
// for one of them to end and go out together as one group, though
// connections are free meanwhile. Fewer commits leave the database more CPU
// for each write.
TEST(PostgresNoteStore, WritesQueuedWhileTwoGroupsCommitGoOutAsOneGroup) {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 4, {.timeout = kPatience});
  ASSERT_TRUE(store) << store.error().message;
  for (const char* id : {"held-1", "held-2", "shown"}) {
    ASSERT_TRUE(served::insert_note(**store, sample_note(id), hash_token("t")));
  }
  auto holders = std::array{pg::Connection::connect(uri), pg::Connection::connect(uri)};
  auto watcher = pg::Connection::connect(uri);
  ASSERT_TRUE(holders[0] && holders[1] && watcher);
  std::array<served::Told<DeleteOutcome>, 2> blocked;
  for (std::size_t i = 0; i < blocked.size(); ++i) {
    // Each waits on its own connection: the second starts once the first
    // has been committing for a while.
    const std::string id = "held-" + std::to_string(i + 1);
    ASSERT_TRUE(
        holders[i]->run_script("BEGIN; SELECT 1 FROM notes WHERE id = '" + id + "' FOR UPDATE"));
    (*store)->delete_note(id, hash_token("t"), kNow, blocked[i].done());
    const auto waiting = static_cast<std::int64_t>(i + 1);
    ASSERT_EQ(await_integer(*watcher, kWaitingOnALock, waiting), waiting);
  }
  // Each write is taken by a free connection's thread before the view
  // after it is answered: without the limit, each would be a group.
  std::array<served::Told<bool>, 3> queued;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    (*store)->insert_note(
        std::make_shared<const NoteRecord>(sample_note("queued-" + std::to_string(i))),
        hash_token("t"), queued[i].done());
    ASSERT_TRUE(served::view_note(**store, "shown", kNow));
  }
  EXPECT_EQ(queued[0].times(), 0) << "a write went out while two groups committed";
  for (auto& holder : holders) ASSERT_TRUE(holder->run_script("COMMIT"));
  for (auto& told : blocked) EXPECT_EQ(told.wait(), DeleteOutcome::deleted);
  for (auto& told : queued) EXPECT_EQ(told.wait(), true);
  EXPECT_EQ(query_integer(*watcher,
                          "SELECT count(DISTINCT xmin::text) FROM notes WHERE id LIKE 'queued-%'"),
            1);
}

// Limited views of a few notes from many requests at once, their counts
// committed in groups on several connections: exactly each note's limit
// is shown, the rest find it gone, and no group waits on another in a
// circle (deadlocks are left undetected here, so one would hang the
// views past their timeout and fail them).
TEST(PostgresNoteStore, GroupedLimitedViewsOnSeveralConnectionsKeepTheLimitAndNeverDeadlock) {
  const std::string uri = fresh_database();
  const std::string name = uri.substr(uri.rfind('/') + 1);
  run_sql(cluster().uri(), "ALTER DATABASE " + name + " SET deadlock_timeout = '1h'");
  auto store = open_postgres_note_store(uri, 4, {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(store) << store.error().message;
  constexpr int kNotes = 4;
  constexpr int kLimit = 25;
  constexpr int kViewers = 4;
  constexpr int kViewsEach = 60;
  std::vector<std::string> ids;
  for (int i = 0; i < kNotes; ++i) {
    ids.push_back("limited-" + std::to_string(i));
    NoteRecord note = sample_note(ids.back());
    note.max_views = kLimit;
    ASSERT_TRUE(served::insert_note(**store, note, hash_token("t")));
  }
  // Each viewer asks for its views all at once, the notes in an order of its own.
  std::vector<std::vector<served::Told<ViewOutcome>>> views(kViewers);
  std::vector<std::vector<std::string>> viewed(kViewers);
  std::vector<std::thread> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&, v] {
      std::mt19937 order(static_cast<unsigned>(v));
      for (int i = 0; i < kViewsEach; ++i) viewed[v].push_back(ids[order() % kNotes]);
      views[v].resize(kViewsEach);
      for (int i = 0; i < kViewsEach; ++i) {
        (*store)->view_note(viewed[v][i], kNow, {}, views[v][i].done());
      }
    });
  }
  for (auto& viewer : viewers) viewer.join();

  std::map<std::string, int> asked, shown;
  for (int v = 0; v < kViewers; ++v) {
    for (int i = 0; i < kViewsEach; ++i) {
      ++asked[viewed[v][i]];
      auto outcome = views[v][i].wait();
      ASSERT_TRUE(outcome) << outcome.error().message;
      if (outcome->status == Status::shown) {
        ++shown[viewed[v][i]];
      } else {
        EXPECT_EQ(outcome->status, Status::gone);
      }
    }
  }
  for (const auto& id : ids) EXPECT_EQ(shown[id], std::min(asked[id], kLimit)) << id;
}

// Views of a note without a view limit are written in batches, yet every
// view shows its own count: viewers on several threads, while batches are
// written under them, see each count from 1 to N once, each thread in
// rising order, and the database holds N soon after.
TEST(PostgresNoteStore, BatchedCountsAreShownOneByOneAndReachTheDatabase) {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 2);
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(served::insert_note(**store, sample_note("popular"), hash_token("t")));
  constexpr int kThreads = 4;
  constexpr int kViews = 60;
  std::vector<std::vector<std::int32_t>> seen(kThreads);
  std::vector<std::thread> viewers;
  for (auto& counts : seen) {
    viewers.emplace_back([&store, &counts] {
      for (int i = 0; i < kViews; ++i) {
        auto outcome = served::view_note(**store, "popular", kNow);
        counts.push_back(outcome && outcome->status == Status::shown ? outcome->note.view_count
                                                                     : -1);
      }
    });
  }
  for (auto& viewer : viewers) viewer.join();
  std::vector<std::int32_t> every;
  for (const auto& counts : seen) {
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    every.insert(every.end(), counts.begin(), counts.end());
  }
  std::sort(every.begin(), every.end());
  std::vector<std::int32_t> expected(kThreads * kViews);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(every, expected);

  auto connection = pg::Connection::connect(uri);
  ASSERT_TRUE(connection);
  EXPECT_EQ(await_integer(*connection, "SELECT view_count FROM notes WHERE id = 'popular'",
                          kThreads * kViews),
            kThreads * kViews);
  // A second instance reads what this one wrote.
  auto other = open_postgres_note_store(uri, 1);
  ASSERT_TRUE(other);
  auto next = served::view_note(**other, "popular", kNow);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->note.view_count, kThreads * kViews + 1);
}

// A serving call returns at once, whatever the database does: here every
// kind waits on a row another session holds, and each is told only once
// the row is let go (or, past the timeout, as unavailable).
TEST(PostgresNoteStore, AServingCallNeverWaitsForTheDatabase) {
  const std::string uri = fresh_database();
  auto store = open_postgres_note_store(uri, 2, {.timeout = kPatience});
  ASSERT_TRUE(store) << store.error().message;
  NoteRecord limited = sample_note("limited");
  limited.max_views = 3;
  ASSERT_TRUE(served::insert_note(**store, limited, hash_token("t")));
  ASSERT_TRUE(served::insert_note(**store, sample_note("open"), hash_token("t")));
  auto holder = pg::Connection::connect(uri);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->run_script("BEGIN; SELECT 1 FROM notes FOR UPDATE"));

  served::Told<ViewOutcome> viewed;
  served::Told<DeleteOutcome> deleted;
  auto calls = std::async(std::launch::async, [&] {
    (*store)->view_note("limited", kNow, {}, viewed.done());
    (*store)->delete_note("open", hash_token("t"), kNow, deleted.done());
  });
  ASSERT_EQ(calls.wait_for(kPatience), std::future_status::ready) << "a serving call waited";
  auto watcher = pg::Connection::connect(uri);
  ASSERT_TRUE(watcher);
  // Both may wait on one connection, one behind the other.
  const std::string any_waiting =
      "SELECT least(waiting, 1) FROM (" + std::string(kWaitingOnALock) + ") AS found (waiting)";
  ASSERT_EQ(await_integer(*watcher, any_waiting, 1), 1);
  EXPECT_EQ(viewed.times(), 0);
  EXPECT_EQ(deleted.times(), 0);

  ASSERT_TRUE(holder->run_script("COMMIT"));
  auto shown = viewed.wait();
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->note.view_count, 1);
  EXPECT_EQ(deleted.wait(), DeleteOutcome::deleted);
}

// A statement still running at the timeout is cancelled and fails as
// unavailable, and takes its connection's later requests with it no further.
TEST(PostgresNoteStore, AStatementPastTheTimeoutIsCancelledAndFailsAsUnavailable) {
  const std::string uri = fresh_database();
  // The schema is made first without a hurry: on a busy machine its
  // statements may take longer than the timeout under test.
  ASSERT_TRUE(open_postgres_note_store(uri, 1, {.timeout = kPatience}));
  auto store = open_postgres_note_store(uri, 1, {.timeout = std::chrono::seconds(1)});
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(served::insert_note(**store, sample_note("held"), hash_token("t")));
  auto holder = pg::Connection::connect(uri);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->run_script("BEGIN; SELECT 1 FROM notes WHERE id = 'held' FOR UPDATE"));
  auto late = served::delete_note(**store, "held", hash_token("t"), kNow);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is_unavailable(late.error())) << late.error().message;
  auto watcher = pg::Connection::connect(uri);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(await_integer(*watcher, kWaitingOnALock, 0), 0) << "the statement still waits";
  EXPECT_EQ(served::insert_note(**store, sample_note("next"), hash_token("t")), true);
  ASSERT_TRUE(holder->run_script("COMMIT"));
}

}  // namespace
}  // namespace server
