// A token bucket that bounds the bytes per second a client sends. One bucket
// may be shared by any number of threads and clients: every sender takes its
// bytes from it before it sends them, and waits while the bucket is in debt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace drovelkit {

class RateLimiter {
 public:
  using Duration = std::chrono::nanoseconds;
  // Monotonic time since any fixed point.
  using Clock = std::function<Duration()>;
  using Sleep = std::function<void(Duration)>;

  // `bytesPerSecond` > 0. The bucket starts empty and holds at most one
  // second's worth of bytes, so that a pause (the sender reading its next
  // data) is made good for up to a second, and a run's average stays at the
  // rate instead of gaining an initial burst. `now` defaults to the steady
  // clock and `sleep` to sleeping the thread (tests pass their own).
  explicit RateLimiter(uint64_t bytesPerSecond, Clock now = {}, Sleep sleep = {});
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  uint64_t Rate() const { return rate_; }

  // Takes `n` bytes from the bucket and returns how long the caller must
  // wait before it sends them (zero when the bucket held enough). Callers
  // are served in the order of their calls: a later caller waits behind the
  // bytes an earlier one took, however large.
  Duration Reserve(uint64_t n);
  // Reserve, then wait as long as it says. `stop`, when given, is asked at
  // least every 50 ms while waiting; when it answers true the wait ends
  // early and Take returns false (the bytes stay taken).
  bool Take(uint64_t n, const std::function<bool()>& stop = {});

 private:
  const uint64_t rate_;
  const double capacity_;
  Clock now_;
  Sleep sleep_;
  std::mutex mu_;
  double tokens_ = 0;  // negative: bytes taken but not yet earned
  Duration last_{0};
};

using RateLimiterPtr = std::shared_ptr<RateLimiter>;

// "50MB", "1.5 MB", "800kB", "2MiB", "1000": bytes per second, decimal units
// (k, M, G, T = 1000^n) and binary ones (Ki, Mi, Gi, Ti = 1024^n), each with
// or without a final "B", any letter case, an optional "/s". 0 means no limit.
base::Result<uint64_t> ParseByteRate(std::string_view text);

}  // namespace drovelkit
