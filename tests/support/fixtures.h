#pragma once

// Shared pieces for tests that run the quorrel binary against a loopback service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback_service.h"
#include "support/process.h"

namespace test_support {

// Runs the quorrel binary with "--server <service>" in front of `args`; an
// HTTPS service's authority is trusted through SSL_CERT_FILE.
inline ProcessResult run_quorrel_against(const LoopbackService& service,
                                         std::vector<std::string> args,
                                         ProcessOptions options = {}) {
  args.insert(args.begin(), {"--server", service.base_url()});
  if (service.tls()) options.env.emplace_back("SSL_CERT_FILE", service.tls()->ca_certificate);
  return run_quorrel(args, options);
}

// A test with a plain-HTTP loopback service of its own.
class LoopbackTest : public ::testing::Test {
 protected:
  // Runs the quorrel binary against this test's service.
  ProcessResult quorrel(std::vector<std::string> args, ProcessOptions options = {}) {
    return run_quorrel_against(service, std::move(args), std::move(options));
  }

  LoopbackService service;
};

}  // namespace test_support
