#pragma once

// Requests sent at once to a live service, each timed from its sending to
// its answer, for tests of how long answers may take.

#include <httplib.h>

#include <array>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/service_client.h"

namespace test_support {

// One request's answer and how long it took.
struct TimedAnswer {
  int status = 0;
  std::string retry_after;
  double seconds = 0;
};

// Sends every request of `requests` (method, path, body) to `server`, all
// at once, or the next `spacing` after the one before.
inline std::vector<TimedAnswer> send_together(
    const ServerProcess& server, const std::vector<std::array<std::string, 3>>& requests,
    std::chrono::milliseconds spacing = std::chrono::milliseconds(0)) {
  std::vector<TimedAnswer> answers(requests.size());
  std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> senders;
  // Far enough ahead for every sender to be ready.
  const auto first = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    senders.emplace_back([&, i] {
      auto client = client_of(server);
      client.set_read_timeout(60);
      const auto& [method, path, body] = requests[i];
      start.arrive_and_wait();
      std::this_thread::sleep_until(first + i * spacing);
      const auto began = std::chrono::steady_clock::now();
      auto answer =
          method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
      answers[i].seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (answer) {
        answers[i].status = answer->status;
        answers[i].retry_after = answer->get_header_value("Retry-After");
      }
    });
  }
  for (auto& sender : senders) sender.join();
  return answers;
}

}  // namespace test_support
