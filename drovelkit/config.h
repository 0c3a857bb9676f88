// Configuration of a DrovelClient: start servers, time-outs, retry counts,
// discovery. Guarded by its own reader/writer lock; setters validate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "drovelkit/observer.h"
#include "drovelkit/rate_limit.h"
#include "drovelkit/tls_files.h"

namespace drovelkit {

using Duration = std::chrono::nanoseconds;

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }

  Duration DialTimeout() const;
  bool Discover() const;
  Duration Timeout() const;
  int64_t Retries() const;
  int64_t ConnectRetries() const;
  Duration WatchInterval() const;
  // Largest reply body, in bytes after decompression, that a request accepts.
  int64_t MaxReplySize() const;
  // A copy of the stored list.
  std::vector<std::string> Servers() const;
  TLSFiles TLS() const;
  // Shared by every request body the client sends; none: no limit.
  RateLimiterPtr BodyRateLimiter() const;
  // Whether requests keep their connection for the next request to the same
  // node; off: every request opens its own and closes it after the reply.
  bool ReuseConnections() const;
  // Told about every attempt of the client's requests; none: nobody.
  RequestObserver Observer() const;

  // 0 <= t <= 60 s, else "invalid dial timeout value".
  base::Result<void> SetDialTimeout(Duration t);
  // 0 <= t <= 300 s, else "invalid timeout value".
  base::Result<void> SetTimeout(Duration t);
  void SetDiscover(bool d);
  // Every entry must parse as a URL reference; the first that does not fails
  // with "invalid server address " + the entry, leaving the list unchanged.
  base::Result<void> SetServers(const std::vector<std::string>& servers);
  // Any value; a negative one counts as 0 (retries) or no limit (connect
  // retries) where they are used.
  void SetRetries(int64_t r);
  void SetConnectRetries(int64_t r);
  // Above 0, else "invalid reply size limit".
  base::Result<void> SetMaxReplySize(int64_t bytes);

  // 1 GiB.
  static constexpr int64_t kDefaultMaxReplySize = int64_t{1} << 30;
  // Every given file must be readable ("unable to read TLS CA file <path>:
  // <reason>" and the like), a key file needs a certificate file, and the
  // certificate needs its private key (from the key file, else from the
  // certificate file) that matches it; on failure nothing changes.
  base::Result<void> SetTLS(const TLSFiles& tls);
  void SetBodyRateLimiter(RateLimiterPtr limiter);
  void SetReuseConnections(bool reuse);
  void SetObserver(RequestObserver observer);

 private:
  mutable std::shared_mutex mu_;
  Duration dialTimeout_{std::chrono::milliseconds(500)};
  bool discover_ = false;
  std::vector<std::string> servers_;
  Duration timeout_{std::chrono::seconds(10)};
  Duration watchInterval_{std::chrono::seconds(30)};
  int64_t retries_ = 0;
  int64_t connectRetries_ = -1;
  int64_t maxReplySize_ = kDefaultMaxReplySize;
  TLSFiles tls_;
  RateLimiterPtr bodyLimiter_;
  bool reuseConnections_ = false;
  RequestObserver observer_;
};

// A record with the defaults and `servers`.
base::Result<std::shared_ptr<Config>> NewConfig(const std::vector<std::string>& servers = {});

}  // namespace drovelkit
