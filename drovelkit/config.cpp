#include "drovelkit/config.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "drovelkit/url.h"

namespace drovelkit {

namespace {

// The client certificate and its key, read as the TLS library will read
// them, so that a missing or wrong key is named here rather than in the
// library's words at the first request. Encrypted keys are not asked a
// passphrase for: no prompt ever waits on the terminal.
base::Result<void> checkClientKey(const TLSFiles& tls) {
  if (tls.certFile.empty()) return {};
  auto noPassphrase = [](char*, int, int, void*) { return 0; };
  auto open = [](const std::string& path) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_file(path.c_str(), "r"), &BIO_free);
  };
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear;
  auto certIn = open(tls.certFile);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      certIn ? PEM_read_bio_X509(certIn.get(), nullptr, noPassphrase, nullptr) : nullptr, &X509_free);
  if (!cert) return base::Failf("TLS certificate file {} holds no PEM certificate", tls.certFile);
  const std::string& keyPath = tls.keyFile.empty() ? tls.certFile : tls.keyFile;
  auto keyIn = open(keyPath);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key && tls.keyFile.empty()) {
    return base::Failf("TLS certificate file {} holds no private key, and no key file was given for it", tls.certFile);
  }
  if (!key) {
    return base::Failf("TLS key file {} holds no PEM private key (or one protected by a passphrase, which is not "
                       "supported)",
                       tls.keyFile);
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return base::Failf("TLS key file {} does not match the certificate in {}", keyPath, tls.certFile);
  }
  return {};
}

}  // namespace

Duration Config::DialTimeout() const {
  std::shared_lock l(mu_);
  return dialTimeout_;
}
bool Config::Discover() const {
  std::shared_lock l(mu_);
  return discover_;
}
Duration Config::Timeout() const {
  std::shared_lock l(mu_);
  return timeout_;
}
int64_t Config::Retries() const {
  std::shared_lock l(mu_);
  return retries_;
}
int64_t Config::ConnectRetries() const {
  std::shared_lock l(mu_);
  return connectRetries_;
}
Duration Config::WatchInterval() const {
  std::shared_lock l(mu_);
  return watchInterval_;
}
int64_t Config::MaxReplySize() const {
  std::shared_lock l(mu_);
  return maxReplySize_;
}
std::vector<std::string> Config::Servers() const {
  std::shared_lock l(mu_);
  return servers_;
}

base::Result<void> Config::SetDialTimeout(Duration t) {
  if (t < Duration::zero() || t > std::chrono::seconds(60)) return base::Failf("invalid dial timeout value");
  std::unique_lock l(mu_);
  dialTimeout_ = t;
  return {};
}

base::Result<void> Config::SetTimeout(Duration t) {
  if (t < Duration::zero() || t > std::chrono::seconds(300)) return base::Failf("invalid timeout value");
  std::unique_lock l(mu_);
  timeout_ = t;
  return {};
}

void Config::SetDiscover(bool d) {
  std::unique_lock l(mu_);
  discover_ = d;
}

base::Result<void> Config::SetServers(const std::vector<std::string>& servers) {
  for (const std::string& s : servers) {
    auto u = URL::Parse(s);
    std::string scheme = u ? u->scheme : std::string();
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u && !u->host.empty() && (scheme == "http" || scheme == "https")) continue;
    std::string_view text = s;
    if (!u && (text.starts_with("http://") || text.starts_with("https://"))) {
      return base::Fail(base::Error("invalid server address " + s));
    }
    // "127.0.0.1:8112", "localhost:8112": a node named without its scheme.
    return base::Fail(base::Error(fmt::format(
        "invalid server address {}\na server address is an http:// or https:// URL, such as http://{}", s,
        text.substr(text.find("://") == std::string_view::npos ? 0 : text.find("://") + 3))));
  }
  std::vector<std::string> copy(servers);
  std::unique_lock l(mu_);
  servers_.swap(copy);
  return {};
}

void Config::SetRetries(int64_t r) {
  std::unique_lock l(mu_);
  retries_ = r;
}

void Config::SetConnectRetries(int64_t r) {
  std::unique_lock l(mu_);
  connectRetries_ = r;
}

base::Result<void> Config::SetMaxReplySize(int64_t bytes) {
  if (bytes <= 0) return base::Failf("invalid reply size limit");
  std::unique_lock l(mu_);
  maxReplySize_ = bytes;
  return {};
}

TLSFiles Config::TLS() const {
  std::shared_lock l(mu_);
  return tls_;
}

RateLimiterPtr Config::BodyRateLimiter() const {
  std::shared_lock l(mu_);
  return bodyLimiter_;
}

base::Result<void> Config::SetTLS(const TLSFiles& tls) {
  for (const auto& [what, path] : {std::pair{"CA", &tls.caFile}, std::pair{"certificate", &tls.certFile},
                                   std::pair{"key", &tls.keyFile}}) {
    if (path->empty()) continue;
    std::ifstream in(*path, std::ios::binary);
    if (!in || in.peek() == std::ifstream::traits_type::eof()) {
      const char* reason = !in ? std::strerror(errno) : "the file is empty";
      return base::Failf("unable to read TLS {} file {}: {}", what, *path, reason);
    }
  }
  if (!tls.keyFile.empty() && tls.certFile.empty()) {
    return base::Failf("TLS key file {} given without a certificate file", tls.keyFile);
  }
  if (auto r = checkClientKey(tls); !r) return r;
  std::unique_lock l(mu_);
  tls_ = tls;
  return {};
}

void Config::SetBodyRateLimiter(RateLimiterPtr limiter) {
  std::unique_lock l(mu_);
  bodyLimiter_ = std::move(limiter);
}

bool Config::ReuseConnections() const {
  std::shared_lock l(mu_);
  return reuseConnections_;
}

void Config::SetReuseConnections(bool reuse) {
  std::unique_lock l(mu_);
  reuseConnections_ = reuse;
}

RequestObserver Config::Observer() const {
  std::shared_lock l(mu_);
  return observer_;
}

void Config::SetObserver(RequestObserver observer) {
  std::unique_lock l(mu_);
  observer_ = std::move(observer);
}

base::Result<std::shared_ptr<Config>> NewConfig(const std::vector<std::string>& servers) {
  auto cfg = std::make_shared<Config>();
  if (auto r = cfg->SetServers(servers); !r) return base::Fail(r.error());
  return cfg;
}

}  // namespace drovelkit
