// quorrel-server over HTTPS: which TLS versions and suites it agrees to,
// and replacing its certificate with SIGHUP while it serves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using test_support::ServerProcess;
using test_support::TempDir;

// The free function is a template argument, so a unique_ptr with this deleter stores no function
// pointer, and each alias below is tied to its matching OpenSSL free call at compile time.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Session = std::unique_ptr<SSL, Deleter<SSL_free>>;

// Writes a fresh self-signed P-256 certificate for `name` and its key.
void write_key_pair(const std::string& name, const std::string& cert_path,
                    const std::string& key_path) {
  // The ASSERT macros return from the function they stand in, so this helper must return void, and
  // a failure here ends the helper rather than its caller.
  Key key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  Certificate cert(X509_new());
  ASSERT_TRUE(cert);
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Both offsets are seconds from now: valid since a minute ago, and for one day.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // The name belongs to the certificate and must not be freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers all the fields set above. Issuer equal to
  // subject, signed with its own key, is what makes the certificate self-signed.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  FILE* cert_file = std::fopen(cert_path.c_str(), "w");
  FILE* key_file = std::fopen(key_path.c_str(), "w");
  ASSERT_TRUE(cert_file != nullptr && key_file != nullptr);
  PEM_write_X509(cert_file, cert.get());
  PEM_write_PrivateKey(key_file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  // Closing flushes the PEM text to disk. It has to happen before the server is started or
  // signalled, since the server reads the files by path.
  std::fclose(cert_file);
  std::fclose(key_file);
}

// A TLS client connection limited to one protocol version and, for TLS 1.2,
// to the given suites. The client's own security level is lowered so that
// only the server can be what refuses.
class TlsConnection {
 public:
  // When the TCP connect fails, the constructor returns with session_ null and established_ false,
  // so callers check established() before peer_name() or get().
  TlsConnection(const ServerProcess& server, int version, const char* suites = nullptr)
      : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_security_level(context_.get(), 0);
    SSL_CTX_set_min_proto_version(context_.get(), version);
    SSL_CTX_set_max_proto_version(context_.get(), version);
    // This list governs TLS 1.2 and below. TLS 1.3 suites are configured separately, so a
    // connection pinned to 1.3 ignores it.
    SSL_CTX_set_cipher_list(context_.get(), suites != nullptr ? suites : "ALL:@SECLEVEL=0");
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    // Set before the handshake, so that neither SSL_connect nor a later read in get() waits more
    // than 20 seconds for bytes from a silent server.
    timeval timeout{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    session_.reset(SSL_new(context_.get()));
    SSL_set_fd(session_.get(), fd_);
    established_ = SSL_connect(session_.get()) == 1;
    // A refused handshake leaves entries in OpenSSL's per-thread error queue, where they could be
    // mistaken for errors of the next connection.
    ERR_clear_error();
  }
  // The object owns a raw descriptor; a copy would close it a second time.
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  ~TlsConnection() {
    // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close it.
    // The session goes first because it still refers to the socket.
    session_.reset();
    close(fd_);
  }

  bool established() const { return established_; }

  // The common name the server presented.
  std::string peer_name() const {
    // The get1 call adds a reference, which the smart pointer releases.
    Certificate cert(SSL_get1_peer_certificate(session_.get()));
    if (!cert) return {};
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
    return name;
  }

  // Sends a GET and gives what comes back until the server closes.
  std::string get(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_write(session_.get(), request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string answer;
    char buffer[4096];
    // Zero or a negative result ends the loop, so a close, a timeout and an error all return what
    // has arrived so far.
    for (int n; (n = SSL_read(session_.get(), buffer, sizeof buffer)) > 0;)
      answer.append(buffer, n);
    return answer;
  }

 private:
  Context context_;
  Session session_;
  int fd_ = -1;
  bool established_ = false;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    write_key_pair("first", cert, key);
    auto started = ServerProcess::start({"--db", ":memory:", "--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(started) << started.error();
    server = std::make_unique<ServerProcess>(std::move(*started));
  }

  // Waits for the server's log to hold `text`.
  bool logged(std::string_view text) {
    return server->wait_for_log(text, std::chrono::seconds(20));
  }

  // Declaration order matters: cert and key are initialised from dir, and server, declared last,
  // is destroyed before the directory holding its files.
  TempDir dir;
  std::string cert = dir.file("cert.pem");
  std::string key = dir.file("key.pem");
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Tls, OnlyModernVersionsAndForwardSecretAeadSuites) {
  EXPECT_FALSE(TlsConnection(*server, TLS1_VERSION).established());
  EXPECT_FALSE(TlsConnection(*server, TLS1_1_VERSION).established());
  // The first suite has no forward secrecy, the next two use CBC instead of an AEAD cipher, and
  // the last lacks both properties.
  for (const char* refused :
       {"AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "AES256-SHA"}) {
    EXPECT_FALSE(TlsConnection(*server, TLS1_2_VERSION, refused).established()) << refused;
  }
  // Both are ECDSA suites because the certificate holds a P-256 key.
  for (const char* accepted : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    EXPECT_TRUE(TlsConnection(*server, TLS1_2_VERSION, accepted).established()) << accepted;
  }
  TlsConnection modern(*server, TLS1_3_VERSION);
  ASSERT_TRUE(modern.established());
  EXPECT_TRUE(modern.get("/healthz").starts_with("HTTP/1.1 200 "));
}

TEST_F(Tls, SighupReloadsTheCertificateWithoutDroppingConnections) {
  TlsConnection before(*server, TLS1_3_VERSION);
  ASSERT_TRUE(before.established());
  EXPECT_EQ(before.peer_name(), "first");

  // The new pair replaces the files at the paths given on the command line; the signal is what
  // makes the server read them again.
  write_key_pair("second", cert, key);
  server->signal(SIGHUP);
  // The reload runs asynchronously to the signal, so the new connection waits for the log line.
  // The failure message awaited further down differs, so this line cannot satisfy that wait.
  ASSERT_TRUE(logged("SIGHUP: reloaded")) << server->log();
  TlsConnection after(*server, TLS1_3_VERSION);
  ASSERT_TRUE(after.established());
  EXPECT_EQ(after.peer_name(), "second");
  // The connection opened before the reload is still served.
  EXPECT_TRUE(before.get("/healthz").starts_with("HTTP/1.1 200 "));

  // A broken certificate file is reported and the pair in use stays.
  FILE* broken = std::fopen(cert.c_str(), "w");
  // The text has no valid base64 and no END line, so it cannot be parsed, while the key file still
  // holds the second key.
  std::fputs("-----BEGIN CERTIFICATE-----\nnot one\n", broken);
  std::fclose(broken);
  server->signal(SIGHUP);
  ASSERT_TRUE(logged("SIGHUP: kept the TLS certificate and key in use")) << server->log();
  TlsConnection kept(*server, TLS1_3_VERSION);
  ASSERT_TRUE(kept.established());
  EXPECT_EQ(kept.peer_name(), "second");
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

TEST(Sighup, WithoutTlsTheServiceGoesOn) {
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  // SIGHUP's default action would kill the process, so the exit status 0 below shows that it is
  // handled. A second SIGHUP arriving while the first is pending merges with it, hence the log
  // check asks for one line and not two.
  server->signal(SIGHUP);
  server->signal(SIGHUP);
  // Linux hands pending signals over lowest number first: both SIGHUPs before
  // the SIGTERM.
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_NE(server->log().find("SIGHUP: no TLS certificate to reload"), std::string::npos);
}

}  // namespace
