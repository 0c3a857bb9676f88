#include "drovelkit/tls.h"

#include <map>
#include <string>
#include <tuple>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace drovelkit {

// The certificate a client shows, the certificates that lead from it to the
// node's authority, and its key.
struct ClientCertificate {
  std::unique_ptr<X509, decltype(&X509_free)> leaf{nullptr, &X509_free};
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain{
      nullptr, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

namespace {

// The certificate file as a PEM chain (the client's certificate first, any
// further ones sent after it) and the key, from the key file or else from
// the certificate file. Encrypted keys are not asked a passphrase for: no
// prompt ever waits on the terminal.
base::Result<std::unique_ptr<ClientCertificate>> readClientCertificate(const TLSFiles& tls) {
  auto noPassphrase = [](char*, int, int, void*) { return 0; };
  auto open = [](const std::string& path) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_file(path.c_str(), "r"), &BIO_free);
  };
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear;
  auto c = std::make_unique<ClientCertificate>();
  auto certIn = open(tls.certFile);
  if (certIn) c->leaf.reset(PEM_read_bio_X509_AUX(certIn.get(), nullptr, noPassphrase, nullptr));
  if (!c->leaf) return base::Failf("TLS certificate file {} holds no PEM certificate", tls.certFile);
  c->chain.reset(sk_X509_new_null());
  ERR_clear_error();
  while (X509* next = PEM_read_bio_X509(certIn.get(), nullptr, noPassphrase, nullptr)) {
    if (c->chain == nullptr || sk_X509_push(c->chain.get(), next) == 0) {
      X509_free(next);
      return base::Failf("TLS certificate file {}: out of memory", tls.certFile);
    }
  }
  // The end of the file ends the chain; anything else is a damaged entry.
  if (const unsigned long e = ERR_peek_last_error();
      e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    return base::Failf("TLS certificate file {} holds a certificate after the first that cannot be read", tls.certFile);
  }
  const std::string& keyPath = tls.keyFile.empty() ? tls.certFile : tls.keyFile;
  if (auto keyIn = open(keyPath)) c->key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr));
  if (!c->key && tls.keyFile.empty()) {
    return base::Failf("TLS certificate file {} holds no private key, and no key file was given for it", tls.certFile);
  }
  if (!c->key) {
    return base::Failf(
        "TLS key file {} holds no PEM private key (or one protected by a passphrase, which is not "
        "supported)",
        tls.keyFile);
  }
  if (X509_check_private_key(c->leaf.get(), c->key.get()) != 1) {
    return base::Failf("TLS key file {} does not match the certificate in {}", keyPath, tls.certFile);
  }
  return c;
}

// Where curl looks for the system's authorities when it is given none: the
// bundle and the directory it was built with. Asked within a transfer, so
// curl is set up.
struct SystemTrust {
  std::string file, dir;
};

const SystemTrust& curlSystemTrust() {
  static const SystemTrust trust = [] {
    SystemTrust t;
    CURL* h = curl_easy_init();
    if (h == nullptr) return t;
    char* p = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) t.file = p;
    p = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAPATH, &p) == CURLE_OK && p != nullptr) t.dir = p;
    curl_easy_cleanup(h);
    return t;
  }();
  return trust;
}

}  // namespace

TLSMaterial& TLSMaterial::For(const TLSFiles& tls) {
  using Key = std::tuple<std::string, std::string, std::string>;
  static std::mutex mu;
  // Never freed, as the material in it.
  static auto* all = new std::map<Key, TLSMaterial*>;
  std::lock_guard l(mu);
  TLSMaterial*& m = (*all)[Key{tls.caFile, tls.certFile, tls.keyFile}];
  if (m == nullptr) m = new TLSMaterial(tls);
  return *m;
}

TLSMaterial::TLSMaterial(TLSFiles files) : files_(std::move(files)), share_(curl_share_init()) {
  if (share_ == nullptr) return;
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<TLSMaterial*>(self)->shareLock(data).lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* self) {
    static_cast<TLSMaterial*>(self)->shareLock(data).unlock();
  };
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, +unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

base::Result<void> TLSMaterial::LoadClientCertificate() {
  if (certReady_.load(std::memory_order_acquire)) return {};
  std::lock_guard l(mu_);
  if (certReady_.load(std::memory_order_relaxed)) return {};
  if (!files_.certFile.empty()) {
    auto c = readClientCertificate(files_);
    if (!c) return base::Fail(std::move(c.error()));
    cert_ = std::move(*c);
    ++loads_;
  }
  certReady_.store(true, std::memory_order_release);
  return {};
}

base::Result<void> TLSMaterial::LoadTrust() {
  if (storeReady_.load(std::memory_order_acquire)) return {};
  std::lock_guard l(mu_);
  if (storeReady_.load(std::memory_order_relaxed)) return {};
  // The CA file replaces the system's authorities, directory included.
  const SystemTrust& system = curlSystemTrust();
  const std::string& file = files_.caFile.empty() ? system.file : files_.caFile;
  const std::string& dir = files_.caFile.empty() ? system.dir : std::string();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear;
  if (store == nullptr) return base::Failf("out of memory for the trusted authorities");
  if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) {
    return base::Failf("error setting certificate file: {}", file);
  }
  if (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1) {
    return base::Failf("error setting certificate path: {}", dir);
  }
  if (file.empty() && dir.empty()) X509_STORE_set_default_paths(store.get());
  // As curl sets up a store it reads itself: the authorities given are tried
  // before certificates the node sends, and an intermediate given as trusted
  // is an anchor of its own.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  store_ = store.release();
  ++loads_;
  storeReady_.store(true, std::memory_order_release);
  return {};
}

base::Result<void> TLSMaterial::Install(SSL_CTX* ctx) {
  if (auto r = LoadTrust(); !r) return r;
  if (auto r = LoadClientCertificate(); !r) return r;
  SSL_CTX_set1_cert_store(ctx, store_);
  if (cert_ == nullptr) return {};
  if (SSL_CTX_use_certificate(ctx, cert_->leaf.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, cert_->key.get()) != 1 ||
      SSL_CTX_set1_chain(ctx, cert_->chain.get()) != 1) {
    ERR_clear_error();
    return base::Failf("unable to use the client certificate {}", files_.certFile);
  }
  return {};
}

}  // namespace drovelkit
