#pragma once

#include <string>

namespace test_support {

// A throwaway certificate authority and a server certificate it signed (for
// 127.0.0.1 and localhost unless said otherwise), as PEM files in a temporary directory that is
// removed when the test process ends.
struct TestCa {
  std::string ca_certificate;  // trust this one, e.g. through SSL_CERT_FILE
  std::string server_certificate;
  std::string server_key;
};

// The authority the tests trust; made once per test process with the openssl tool.
const TestCa& trusted_ca();

// A second, unrelated authority that nothing trusts.
const TestCa& untrusted_ca();

// A third authority whose server certificate names only wrong-host.example.
const TestCa& wrong_host_ca();

// A fourth authority whose server certificate expired on 2 January 2020.
const TestCa& expired_ca();

// A server certificate that signs itself; `ca_certificate` is the trusted
// authority's, which did not sign it.
const TestCa& self_signed();

}  // namespace test_support
