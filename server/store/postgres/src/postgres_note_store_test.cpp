// The store table on a real PostgreSQL, and what only the shared backend
// does: migrating once under a lock, purging on one instance at a time,
// refusing a read-only database, or one without its tables when told not to
// create them, and coming back after the database did.

#include "store/postgres_note_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/waiting.h"
#include "note_store_cases.h"
#include "postgres.h"
#include "store/store_errors.h"
#include "support/postgres_cluster.h"

namespace server {
namespace {

using test_support::cluster;

constexpr std::int64_t kNow = 1'700'000'000;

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
  EXPECT_EQ(versions->integer(0, 0), 1);
}

// Every view waits for its commit: where waiting is forbidden it fails at
// once, and the note is left as it was.
TEST(PostgresNoteStore, WhereWaitingIsForbiddenAViewIsNotCounted) {
  auto store = open_postgres_note_store(fresh_database(), 2);
  ASSERT_TRUE(store) << store.error().message;
  NoteRecord note{.id = "waits",
                  .encrypted_content = "c2VhbGVk",
                  .salt = "AAECAwQFBgcICQoLDA0ODw==",
                  .nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
                  .content_type = models::ContentType::plaintext,
                  .created_at = kNow};
  ASSERT_TRUE((*store)->insert_note(note, hash_token("t")));
  {
    const waiting::Forbidden here;
    auto viewed = (*store)->view_note("waits", kNow);
    ASSERT_FALSE(viewed);
    EXPECT_EQ(viewed.error().kind, ErrorKind::would_wait);
  }
  auto viewed = (*store)->view_note("waits", kNow);
  ASSERT_TRUE(viewed) << viewed.error().message;
  EXPECT_EQ(viewed->note.view_count, 1);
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
}

}  // namespace
}  // namespace server
