/*
 * Holds the client's settings behind one reader/writer lock. Getters return their field by value
 * under a shared lock, so the result stays usable after the lock is gone. Setters that can refuse
 * a value check it before taking the exclusive lock, so a refusal leaves the old value in place
 * and readers do not wait while URLs are parsed or files are read. The lock covers one call at a
 * time, so two getters called in a row may see the settings before and after a change.
 */
#include "drovelkit/config.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "drovelkit/tls.h"
#include "drovelkit/url.h"

namespace drovelkit {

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
    // An entry that does not parse leaves the scheme empty and so fails the test below.
    std::string scheme = u ? u->scheme : std::string();
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u && !u->host.empty() && (scheme == "http" || scheme == "https")) continue;
    std::string_view text = s;
    // The entry already has a usable scheme, so the hint about schemes is left out and only the
    // entry is named.
    if (!u && (text.starts_with("http://") || text.starts_with("https://"))) {
      return base::Fail(base::Error("invalid server address " + s));
    }
    // "127.0.0.1:8112", "localhost:8112": a node named without its scheme.
    return base::Fail(base::Error(
        fmt::format("invalid server address {}\na server address is an http:// or https:// URL, such as http://{}", s,
                    text.substr(text.find("://") == std::string_view::npos ? 0 : text.find("://") + 3))));
  }
  // The copy is made before locking, and the swap leaves the old list in it. The lock, declared
  // later, is released first, so the old strings are freed outside it.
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
  for (const auto& [what, path] :
       {std::pair{"CA", &tls.caFile}, std::pair{"certificate", &tls.certFile}, std::pair{"key", &tls.keyFile}}) {
    // An empty path means that the file was not given.
    if (path->empty()) continue;
    std::ifstream in(*path, std::ios::binary);
    // Opening a file does not show that it is empty; peek tries to read its first byte.
    if (!in || in.peek() == std::ifstream::traits_type::eof()) {
      const char* reason = !in ? std::strerror(errno) : "the file is empty";
      return base::Failf("unable to read TLS {} file {}: {}", what, *path, reason);
    }
  }
  if (!tls.keyFile.empty() && tls.certFile.empty()) {
    return base::Failf("TLS key file {} given without a certificate file", tls.keyFile);
  }
  // The client certificate and its key are read here, as every connection
  // will use them, so that a missing or wrong key is named at start rather
  // than in the TLS library's words at the first request.
  if (auto r = TLSMaterial::For(tls).LoadClientCertificate(); !r) return r;
  // Reached only once the checks have passed, so the three paths are replaced together or not at
  // all.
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

// Starts from the member defaults and goes through SetServers, so a bad entry yields its error and
// no Config. An empty list is accepted.
base::Result<std::shared_ptr<Config>> NewConfig(const std::vector<std::string>& servers) {
  auto cfg = std::make_shared<Config>();
  if (auto r = cfg->SetServers(servers); !r) return base::Fail(r.error());
  return cfg;
}

}  // namespace drovelkit
