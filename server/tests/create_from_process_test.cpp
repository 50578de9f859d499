// --create-from as clients meet it: only the operator's networks create
// notes (through a trusted proxy, the address it names), everyone else still
// views, reports and deletes, the page says which a client is, and the
// quorrel client prints the service's refusal as it stands.

#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/models.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/service_client.h"

namespace {

using test_support::client_of;
using test_support::ServerProcess;

constexpr const char* kForbidden =
    R"({"error":"This service takes new notes only from its own network","code":"CREATE_FORBIDDEN"})";
constexpr const char* kNote =
    R"({"encrypted_content":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","salt":"AAECAwQFBgcICQoLDA0ODw==",)"
    R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","content_type":"markdown",)"
    R"("expires_in_days":null,"max_views":null})";

// Creating is open to 127.0.0.2 and 10.0.0.0/8; 127.0.0.3 is a trusted proxy.
auto start_service() {
  return ServerProcess::start({"--db", ":memory:", "--create-from", "127.0.0.2", "--create-from",
                               "10.0.0.0/8", "--trusted-proxy", "127.0.0.3", "--rate-writes", "0"});
}

// A client of `server` whose connections come from `source`, a loopback address.
httplib::Client client_from(const ServerProcess& server, const char* source) {
  auto client = client_of(server);
  client.set_interface(source);
  return client;
}

// The page's word on whether this client may create, as served to it.
std::string may_create_meta(httplib::Client& client, const httplib::Headers& headers = {}) {
  auto page = client.Get("/", headers);
  if (!page || page->status != 200) return "no page";
  const std::string marker = R"(<meta name="may-create" content=")";
  const auto at = page->body.find(marker);
  if (at == std::string::npos) return "no meta";
  const auto start = at + marker.size();
  return page->body.substr(start, page->body.find('"', start) - start);
}

TEST(CreateFrom, OnlyTheOperatorsNetworksCreateWhileEveryoneElseStillViewsAndDeletes) {
  auto started = start_service();
  ASSERT_TRUE(started) << started.error();
  const ServerProcess& server = *started;
  auto outside = client_from(server, "127.0.0.1");
  auto inside = client_from(server, "127.0.0.2");

  auto refused = outside.Post("/api/v1/notes", kNote, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, kForbidden);
  EXPECT_EQ(may_create_meta(outside), "no");

  auto made = inside.Post("/api/v1/notes", kNote, "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  EXPECT_EQ(may_create_meta(inside), "yes");
  const auto created = *models::read<models::CreateNoteResponse>(made->body);

  const std::string path = "/api/v1/notes/" + created.id;
  EXPECT_EQ(outside.Get(path)->status, 200);
  const std::string report = R"({"note_ids":[")" + created.id + R"("],"reason":"spam"})";
  EXPECT_EQ(outside.Post("/api/v1/reports", report, "application/json")->status, 201);
  const std::string contact = R"({"name":"a","email":"b","subject":"c","message":"d"})";
  EXPECT_EQ(outside.Post("/api/v1/contact", contact, "application/json")->status, 200);
  const std::string removal = models::write(models::DeleteNoteRequest{*created.deletion_token});
  EXPECT_EQ(outside.Delete(path, removal, "application/json")->status, 204);
}

// Behind a trusted proxy the address it names is the one that counts, for
// the API and the page alike; from anyone else the header is ignored.
TEST(CreateFrom, TheAddressATrustedProxyNamesCounts) {
  auto started = start_service();
  ASSERT_TRUE(started) << started.error();
  const ServerProcess& server = *started;
  struct Case {
    const char* source;
    const char* forwarded_for;  // empty: no header
    int status;
  };
  const Case cases[] = {
      {"127.0.0.3", "10.1.2.3", 201},
      {"127.0.0.3", "192.0.2.1", 403},
      {"127.0.0.3", "", 403},  // the proxy itself is not in the networks
      {"127.0.0.1", "10.1.2.3", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " for " + c.forwarded_for);
    auto client = client_from(server, c.source);
    httplib::Headers headers;
    if (*c.forwarded_for != '\0') headers.emplace("X-Forwarded-For", c.forwarded_for);
    auto answer = client.Post("/api/v1/notes", headers, kNote, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_EQ(may_create_meta(client, headers), c.status == 201 ? "yes" : "no");
  }
}

TEST(CreateFrom, TheClientPrintsTheRefusalAsItStands) {
  auto started = start_service();
  ASSERT_TRUE(started) << started.error();
  const ServerProcess& server = *started;
  const auto run = test_support::run_quorrel({"--server", server.base_url(), "create"},
                                             {.stdin_data = "a note from outside"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("This service takes new notes only from its own network"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
