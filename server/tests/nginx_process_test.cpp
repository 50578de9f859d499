// The nginx site of packaging/nginx, run by Debian's nginx in front of two
// instances on one PostgreSQL database: a note of several MiB goes through
// it over TLS and comes back whole from either instance.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "models/models.h"
#include "support/loopback_port.h"
#include "support/postgres_cluster.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using test_support::ServerProcess;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the one occurrence of `from` in `text`.
void replace(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the site no longer holds: " << from;
  text.replace(at, from.size(), to);
}

// "127.0.0.1:PORT" of a base URL.
std::string authority(const std::string& base_url) {
  return base_url.substr(base_url.find("://") + 3);
}

class BehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    std::string error;
    auto* cluster = test_support::PostgresCluster::shared(&error);
    ASSERT_TRUE(cluster) << error;
    auto uri = cluster->create_database();
    ASSERT_TRUE(uri) << uri.error();
    for (auto* slot : {&first, &second}) {
      // As the site's header says the instances run: nginx is trusted.
      auto started = ServerProcess::start(
          {"--db", *uri, "--max-connections-per-ip", "0", "--trusted-proxy", "127.0.0.1"});
      ASSERT_TRUE(started) << started.error();
      slot->emplace(std::move(*started));
    }

    // The shipped site with this machine's addresses and the test authority.
    std::string site = read_file(QUORREL_NGINX_SITE);
    const auto& ca = test_support::trusted_ca();
    port = test_support::unused_loopback_port();
    replace(site, "server 127.0.0.1:8081", "server " + authority(first->base_url()));
    replace(site, "server 127.0.0.1:8082", "server " + authority(second->base_url()));
    replace(site, "listen 443 ssl http2;",
            "listen 127.0.0.1:" + std::to_string(port) + " ssl http2;");
    replace(site, "listen [::]:443 ssl http2;", "");
    replace(site, "listen 80;",
            "listen 127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + ";");
    replace(site, "listen [::]:80;", "");
    replace(site, "/etc/ssl/certs/notes.example.org.pem", ca.server_certificate);
    replace(site, "/etc/ssl/private/notes.example.org.key", ca.server_key);
    replace(site, "/var/log/nginx/quorrel-server.access.log", dir.file("access.log"));
    std::ofstream(dir.file("site.conf")) << site;
    std::ofstream(dir.file("nginx.conf"))
        << "daemon off;\nworker_processes 1;\npid " << dir.file("nginx.pid")
        << ";\nerror_log stderr;\nevents { worker_connections 64; }\nhttp {\n  access_log "
        << dir.file("access.log") << ";\n  client_body_temp_path " << dir.file("body")
        << ";\n  proxy_temp_path " << dir.file("proxy") << ";\n  include " << dir.file("site.conf")
        << ";\n}\n";

    auto started = test_support::start_process(
        "/usr/sbin/nginx", {"-e", "stderr", "-p", dir.file(""), "-c", dir.file("nginx.conf")});
    ASSERT_TRUE(started) << started.error();
    nginx.emplace(std::move(*started));
    // Ready once it answers; a generous deadline for a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto answer = client().Get("/healthz"); answer && answer->status == 200) return;
      ASSERT_TRUE(nginx->running()) << "nginx ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "nginx did not answer";
  }

  void TearDown() override {
    if (nginx) nginx->stop(SIGQUIT);
  }

  httplib::Client client() const {
    httplib::Client client("https://127.0.0.1:" + std::to_string(port));
    client.set_ca_cert_path(test_support::trusted_ca().ca_certificate);
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    client.set_write_timeout(30);
    return client;
  }

  test_support::TempDir dir;
  std::optional<ServerProcess> first;
  std::optional<ServerProcess> second;
  int port = 0;
  std::optional<test_support::ChildProcess> nginx;
};

TEST_F(BehindNginx, ANoteOfSeveralMebibytesGoesThroughAndComesBackWhole) {
  const std::string content(6 << 20, 'A');  // 6 MiB of Base64: over nginx's default of 1m
  const std::string body =
      R"({"encrypted_content":")" + content +
      R"(","salt":"AAECAwQFBgcICQoLDA0ODw==","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",)"
      R"("content_type":"markdown","expires_in_days":null,"max_views":null})";
  auto created = client().Post("/api/v1/notes", body, "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const auto note = models::read<models::CreateNoteResponse>(created->body);
  ASSERT_TRUE(note);
  // Twice: the two instances take turns.
  for (int i = 0; i < 2; ++i) {
    auto viewed = client().Get("/api/v1/notes/" + note->id);
    ASSERT_TRUE(viewed);
    ASSERT_EQ(viewed->status, 200);
    EXPECT_NE(viewed->body.find(content), std::string::npos);
  }
  // nginx gave the request an ID, the instance answered with it, and nginx's
  // log holds it beside the request.
  const std::string request_id = created->get_header_value("X-Request-Id");
  ASSERT_FALSE(request_id.empty());
  const std::string log = read_file(dir.file("access.log"));
  const auto line_start = log.find("POST /api/v1/notes");
  ASSERT_NE(line_start, std::string::npos) << log;
  const std::string line = log.substr(line_start, log.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("request_id=" + request_id), std::string::npos) << line;
}

}  // namespace
