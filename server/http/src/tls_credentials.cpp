#include "tls_credentials.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace server {

namespace {

// One certificate chain and its key, as GnuTLS presents them.
struct KeyPair {
  std::vector<gnutls_pcert_st> chain;
  gnutls_privkey_t key = nullptr;

  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair() {
    for (gnutls_pcert_st& certificate : chain) gnutls_pcert_deinit(&certificate);
    if (key != nullptr) gnutls_privkey_deinit(key);
  }
};

constexpr unsigned kMaxChain = 16;

// The process serves one HTTPS listener, and GnuTLS's callback carries no
// context: the pair in use is process-wide. Every pair ever installed stays
// alive, as a handshake in progress may still hold the one before; a reload
// every few weeks costs a few kilobytes.
std::mutex installed_mutex;
std::vector<std::unique_ptr<KeyPair>> installed;
std::atomic<const KeyPair*> current{nullptr};

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read '" + path + "'");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read '" + path + "'");
  return text;
}

gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

Error gnutls_failure(const std::string& what, int code) {
  return make_error(what + ": " + gnutls_strerror(code));
}

// Signs a few bytes with the key and checks them with the certificate's
// public key: a key renewed without its certificate (or the reverse) would
// fail every handshake.
bool belong_together(const KeyPair& pair) {
  const std::string probe = "certificate and key belong together";
  const gnutls_datum_t data = datum(probe);
  gnutls_datum_t signature{};
  const int algorithm = gnutls_pubkey_get_pk_algorithm(pair.chain.front().pubkey, nullptr);
  const gnutls_sign_algorithm_t sign =
      gnutls_pk_to_sign(static_cast<gnutls_pk_algorithm_t>(algorithm), GNUTLS_DIG_SHA256);
  if (gnutls_privkey_sign_data2(pair.key, sign, 0, &data, &signature) < 0) return false;
  const int verified =
      gnutls_pubkey_verify_data2(pair.chain.front().pubkey, sign, 0, &data, &signature);
  gnutls_free(signature.data);
  return verified >= 0;
}

Result<std::unique_ptr<KeyPair>> load(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = read_file(cert_path);
  if (!cert_pem) return fail(cert_pem.error());
  auto key_pem = read_file(key_path);
  if (!key_pem) return fail(key_pem.error());
  auto pair = std::make_unique<KeyPair>();
  pair->chain.resize(kMaxChain);
  unsigned count = kMaxChain;
  const gnutls_datum_t cert_data = datum(*cert_pem);
  if (const int status = gnutls_pcert_list_import_x509_raw(pair->chain.data(), &count, &cert_data,
                                                           GNUTLS_X509_FMT_PEM, 0);
      status < 0) {
    pair->chain.clear();
    return fail(gnutls_failure("'" + cert_path + "' holds no usable certificate", status));
  }
  pair->chain.resize(count);
  if (count == 0) return fail("'" + cert_path + "' holds no certificate");
  gnutls_privkey_init(&pair->key);
  const gnutls_datum_t key_data = datum(*key_pem);
  if (const int status =
          gnutls_privkey_import_x509_raw(pair->key, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
      status < 0) {
    return fail(gnutls_failure("'" + key_path + "' holds no usable private key", status));
  }
  if (!belong_together(*pair)) {
    return fail("the key in '" + key_path + "' does not belong to the certificate in '" +
                cert_path + "'");
  }
  return pair;
}

int present_current(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                    gnutls_pcert_st** chain, unsigned int* chain_length, gnutls_privkey_t* key) {
  const KeyPair* pair = current.load();
  if (pair == nullptr) return -1;
  *chain = const_cast<gnutls_pcert_st*>(pair->chain.data());
  *chain_length = static_cast<unsigned>(pair->chain.size());
  *key = pair->key;
  return 0;
}

}  // namespace

Result<void> install_tls_credentials(const std::string& cert_path, const std::string& key_path) {
  auto pair = load(cert_path, key_path);
  if (!pair) return fail(pair.error());
  std::lock_guard lock(installed_mutex);
  installed.push_back(std::move(*pair));
  current = installed.back().get();
  return {};
}

void* tls_certificate_callback() {
  return reinterpret_cast<void*>(&present_current);
}

}  // namespace server
