/*
 * Makes throwaway certificates for TLS tests by running the openssl command-line tool. Each public
 * function builds its set of files on first call and returns the same paths from then on. Every
 * set has its own subdirectory, named after it, in one scratch directory that is removed at exit.
 * An authority is made in three steps, its own key and certificate, a server key with a signing
 * request, then the signature, and each step reads files the earlier ones wrote.
 */
#include "support/test_ca.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace test_support {

namespace {

namespace fs = std::filesystem;

// The openssl tool as found on PATH.
std::string openssl_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // Without a colon left, substr() takes the whole rest. "/opt/bin:/usr/bin" tries
    // /opt/bin/openssl, then /usr/bin/openssl.
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "openssl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw std::runtime_error("the openssl tool is not on PATH");
}

void openssl(const std::vector<std::string>& args) {
  // Searched for once; if the search throws, the next call tries again.
  static const std::string tool = openssl_path();
  const ProcessResult result = run_process(tool, args);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

// Holds the directory of every authority made by this process and removes it at exit.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "quorrel-test-ca-XXXXXX").string();
    // Replaces the X's in `pattern` with the name it chose, so the path is taken only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDirectory() {
    // With an error code the removal reports failure without throwing, which in a destructor would
    // end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& scratch_directory() {
  // Created on first use, so a test process that needs no certificates makes no directory.
  static const ScratchDirectory directory;
  return directory.path();
}

// When a server certificate is valid, as openssl's YYYYMMDDHHMMSSZ times;
// left empty, from now for two days.
struct Validity {
  std::string not_before{};
  std::string not_after{};
};

// Signs the server request in `dir` with the authority there, valid for the
// given dates: only the openssl ca command takes dates that do not start now,
// and it wants a configuration and a database of its own.
void sign_for_dates(const fs::path& dir, const Validity& validity) {
  const auto file = [&](const char* leaf) { return (dir / leaf).string(); };
  // The database starts empty but must exist. Each of these streams is a temporary that closes at
  // the end of its statement, so the contents are on disk before openssl reads them.
  std::ofstream(file("index.txt"));
  std::ofstream(file("serial")) << "01\n";
  // The policy asks only for a common name, which the request from make_ca() carries as 127.0.0.1.
  std::ofstream(file("signer.cnf")) << "[ca]\ndefault_ca = signer\n"
                                    << "[signer]\ndatabase = " << file("index.txt") << "\n"
                                    << "new_certs_dir = " << dir.string() << "\n"
                                    << "serial = " << file("serial") << "\n"
                                    << "default_md = sha256\npolicy = anything\n"
                                       "unique_subject = no\n"
                                       "[anything]\ncommonName = supplied\n";
  // -batch signs without asking for confirmation, which would hang a test, and -notext keeps the
  // output to the PEM block.
  openssl({"ca", "-batch", "-notext", "-config", file("signer.cnf"), "-cert", file("ca.pem"),
           "-keyfile", file("ca.key"), "-in", file("server.csr"), "-out", file("server.pem"),
           "-startdate", validity.not_before, "-enddate", validity.not_after, "-extfile",
           file("server.ext")});
}

// An EC P-256 authority named `name` and a server certificate it signs for
// the names in `alt_names`, valid as `validity` says.
TestCa make_ca(const std::string& name, const std::string& alt_names,
               const Validity& validity = {}) {
  const fs::path dir = scratch_directory() / name;
  fs::create_directories(dir);
  const auto file = [&](const char* leaf) { return (dir / leaf).string(); };
  // Shared by both keys below. -nodes leaves them unencrypted, so nothing prompts for a
  // passphrase.
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};

  // With -x509 the command writes a self-signed certificate instead of a signing request.
  std::vector<std::string> ca_args = {"req", "-x509"};
  ca_args.insert(ca_args.end(), new_key.begin(), new_key.end());
  ca_args.insert(ca_args.end(),
                 {"-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj",
                  "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(ca_args);

  std::vector<std::string> csr_args = {"req"};
  csr_args.insert(csr_args.end(), new_key.begin(), new_key.end());
  csr_args.insert(csr_args.end(), {"-keyout", file("server.key"), "-out", file("server.csr"),
                                   "-subj", "/CN=127.0.0.1"});
  openssl(csr_args);

  // The alternative names go in at signing, through this file, because the request itself doesn't
  // carry them.
  std::ofstream(file("server.ext")) << "subjectAltName=" << alt_names << "\n"
                                    << "basicConstraints=CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=serverAuth\n";
  // The start date alone picks the route, so a caller sets both dates or neither.
  if (validity.not_before.empty()) {
    openssl({"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
             file("ca.key"), "-set_serial", "1", "-days", "2", "-extfile", file("server.ext"),
             "-out", file("server.pem")});
  } else {
    sign_for_dates(dir, validity);
  }
  // In the order of TestCa's fields: authority, server certificate, server key.
  return {file("ca.pem"), file("server.pem"), file("server.key")};
}

// A server certificate for 127.0.0.1 and localhost that signs itself.
TestCa make_self_signed(const std::string& name) {
  const fs::path dir = scratch_directory() / name;
  fs::create_directories(dir);
  const auto file = [&](const char* leaf) { return (dir / leaf).string(); };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", file("server.key"), "-out", file("server.pem"), "-days", "2", "-subj",
           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext",
           "extendedKeyUsage=serverAuth"});
  // Pairs the certificate with an authority that did not sign it, making that authority first if
  // no test has asked for it yet.
  return {trusted_ca().ca_certificate, file("server.pem"), file("server.key")};
}

}  // namespace

constexpr const char* kLoopbackNames = "IP:127.0.0.1,DNS:localhost";

// Initialisation of a local static is thread-safe and happens once, so the files exist when the
// reference is returned and the paths stay the same. The functions below work alike.
const TestCa& trusted_ca() {
  static const TestCa ca = make_ca("trusted", kLoopbackNames);
  return ca;
}

const TestCa& untrusted_ca() {
  static const TestCa ca = make_ca("untrusted", kLoopbackNames);
  return ca;
}

const TestCa& wrong_host_ca() {
  static const TestCa ca = make_ca("wrong-host", "DNS:wrong-host.example");
  return ca;
}

const TestCa& expired_ca() {
  // The dates send make_ca() through sign_for_dates(). They apply to the server certificate only;
  // the authority's own is valid for two days from now, so expiry is the one thing wrong with the
  // chain.
  static const TestCa ca = make_ca(
      "expired", kLoopbackNames, {.not_before = "20200101000000Z", .not_after = "20200102000000Z"});
  return ca;
}

const TestCa& self_signed() {
  static const TestCa ca = make_self_signed("self-signed");
  return ca;
}

}  // namespace test_support
