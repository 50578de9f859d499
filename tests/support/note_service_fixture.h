#pragma once

// A test with a quorrel-server of its own, for round trips through the real
// note service: create then view, view limits, deletion with its token.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/server_process.h"

namespace test_support {

// Starts quorrel-server on an in-memory database and a port the system picks,
// and stops it after the test.
class NoteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ServerProcess::start({"--db", ":memory:"});
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
  }

  // The URL of this test's service, as --server takes it.
  const std::string& base_url() const { return server_->base_url(); }

  // Runs the quorrel binary with "--server <this test's service>" in front of `args`.
  ProcessResult quorrel(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), {"--server", base_url()});
    return run_quorrel(args, options);
  }

  // Creates a note from `text` on standard input, with create's extra
  // `settings`, and gives the JSON form create printed.
  nlohmann::json create(const std::string& text, std::vector<std::string> settings = {}) {
    std::vector<std::string> args = {"create", "-o", "json"};
    args.insert(args.end(), settings.begin(), settings.end());
    const ProcessResult run = quorrel(args, {.stdin_data = text});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return nlohmann::json::parse(run.out);
  }

 private:
  std::optional<ServerProcess> server_;
};

}  // namespace test_support
