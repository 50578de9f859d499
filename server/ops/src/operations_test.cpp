#include "ops/operations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "handler_call.h"
#include "store/sqlite_note_store.h"
#include "store/store_errors.h"
#include "support/temp_dir.h"

namespace server {
namespace {

using test_support::TempDir;

void api_answer(const Request&, Responder responder) {
  Response response;
  response.status = 201;
  response.body = "{}";
  responder(std::move(response));
}

// A store whose database cannot be reached: every call fails as unavailable.
class DownStore final : public WatchedStore {
 public:
  Result<void> ping() override { return down(); }
  Result<std::int64_t> count_notes() override { return down(); }
  Result<std::int64_t> stored_bytes() override { return down(); }

 private:
  static std::unexpected<Error> down() { return fail(unavailable_error("connection refused")); }
};

Response answer(const Handler& handler, std::string_view method, std::string_view path) {
  return handler_calls::answer_to(handler, {std::string(method), std::string(path)});
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_sqlite_note_store(path);
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    watch = std::make_unique<StoreWatch>(*store, storage);
    watch->check(StoreWatch::Clock::now());
    handler = with_operations(api_answer, *watch, metrics);
  }

  // Answers as the HTTP layer would: the handler's answer, then the record
  // of the exchange.
  Response call(std::string_view method, std::string_view path_) {
    Response answered = answer(handler, method, path_);
    metrics.record_exchange({method, path_, answered.status, std::chrono::milliseconds(3), {}});
    return answered;
  }

  TempDir dir;
  std::string path = dir.file("notes.db");
  std::unique_ptr<NoteStore> store;
  StorageGauge storage{1000};
  std::unique_ptr<StoreWatch> watch;
  Metrics metrics;
  Handler handler;
};

TEST_F(OperationsTest, HealthSaysWhyTheServiceCannotServe) {
  Response healthy = call("GET", "/healthz");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "ok\n");
  EXPECT_EQ(healthy.content_type, "text/plain");
  EXPECT_EQ(call("HEAD", "/healthz").body, "ok\n");
  EXPECT_EQ(call("POST", "/healthz").allow, "GET, HEAD");

  // A full disk, remembered for a while after the write that found it.
  const auto now = StoreWatch::Clock::now();
  storage.note_disk(true, now);
  Response full = call("GET", "/healthz");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "storage full\n");
  EXPECT_FALSE(storage.full(now + StorageGauge::kFullDiskMemory));  // then writes are tried again
  storage.note_disk(false, now);
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  // The cap reached.
  storage.set_stored(1000);
  EXPECT_EQ(call("GET", "/healthz").body, "storage full\n");
  storage.set_stored(999);
  // A watcher whose last answer is too old: the database stalls or is gone.
  // Timed from an answer at a known moment, whatever the machine's speed.
  const auto answered = StoreWatch::Clock::now();
  watch->check(answered);
  EXPECT_EQ(watch->problem(answered + StoreWatch::kStale - std::chrono::milliseconds(1)),
            std::nullopt);
  EXPECT_EQ(watch->problem(answered + StoreWatch::kStale + std::chrono::seconds(1)),
            "database unavailable");
}

TEST_F(OperationsTest, MetricsLeaveOutTheNotesStoredWhenTheStoreCannotCount) {
  // The same database, damaged under the running store.
  sqlite3* saboteur = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &saboteur), SQLITE_OK);
  const int damaged = sqlite3_exec(saboteur, "PRAGMA writable_schema = ON; DROP TABLE notes;",
                                   nullptr, nullptr, nullptr);
  sqlite3_close(saboteur);
  ASSERT_EQ(damaged, SQLITE_OK);
  ASSERT_TRUE(store->ping());  // a trivial query still works: health is about reaching it
  watch->check(StoreWatch::Clock::now() + StoreWatch::kCountInterval);
  Response metrics_page = call("GET", "/metrics");
  EXPECT_EQ(metrics_page.status, 200);
  EXPECT_EQ(metrics_page.body.find("quorrel_notes_stored"), std::string::npos);

  // A database out of reach: 503, in plain text.
  DownStore down;
  StoreWatch down_watch(down, storage);
  down_watch.check(StoreWatch::Clock::now());
  Handler unhealthy = with_operations(api_answer, down_watch, metrics);
  Response unavailable = answer(unhealthy, "GET", "/healthz");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "database unavailable\n");
  EXPECT_EQ(unavailable.content_type, "text/plain");
  EXPECT_EQ(unavailable.body.find('{'), std::string::npos);
}

TEST_F(OperationsTest, MetricsCountRequestsByRouteAndStatusWithoutIds) {
  EXPECT_EQ(call("POST", "/api/v1/notes").status, 201);
  EXPECT_EQ(call("GET", "/api/v1/notes/abc").status, 201);
  EXPECT_EQ(call("GET", "/api/v1/notes/def").status, 201);
  EXPECT_EQ(call("BREW", "/coffee").status, 201);
  // The HTTP layer's own refusal, made before the request started: counted,
  // but with no duration to observe.
  metrics.record_exchange({"POST", "/api/v1/notes", 431, std::nullopt, {}});
  // A note refused for want of room: also a refusal by reason.
  metrics.record_exchange({"POST", "/api/v1/notes", 507, std::nullopt, {}});
  metrics.record_purge("skipped");

  Response page = call("GET", "/metrics");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = page.body;
  for (
      const char* line : {
          R"(quorrel_http_requests_total{endpoint="/api/v1/notes",method="POST",status="201"} 1)",
          R"(quorrel_http_requests_total{endpoint="/api/v1/notes/{id}",method="GET",status="201"} 2)",
          R"(quorrel_http_requests_total{endpoint="other",method="other",status="201"} 1)",
          R"(quorrel_http_requests_total{endpoint="/api/v1/notes",method="POST",status="431"} 1)",
          R"(quorrel_http_request_duration_seconds_count{endpoint="/api/v1/notes/{id}"} 2)",
          R"(quorrel_http_request_duration_seconds_count{endpoint="/api/v1/notes"} 1)",
          R"(quorrel_purge_runs_total{outcome="skipped"} 1)",
          R"(quorrel_refusals_total{reason="storage_full"} 1)",
          "quorrel_notes_stored 0",
      }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("abc"), std::string::npos);
}

}  // namespace
}  // namespace server
