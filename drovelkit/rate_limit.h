// A token bucket that bounds the bytes per second a client sends. One bucket
// may be shared by any number of threads and clients: every sender takes its
// bytes from it before it sends them, and waits while the bucket is in debt.
#pragma once

#include <atomic>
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

  // `bytesPerSecond` > 0. The bucket starts empty and holds at most a tenth
  // of a second's worth of bytes: a short pause (the sender reading its next
  // data) is made good, while no one-second window ever carries more than
  // 1.1 times the rate. `now` defaults to the steady clock and `sleep` to
  // sleeping the thread (tests pass their own).
  explicit RateLimiter(uint64_t bytesPerSecond, Clock now = {}, Sleep sleep = {});
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  uint64_t Rate() const { return rate_; }
  Duration Now() const { return now_(); }

  // Set up before the limiter is shared. `interrupt` ends every wait early
  // once it answers true (the run is asked to stop). `notice` is called once,
  // for the first reservation whose bytes are paid only after more than
  // `after`, with the bytes and the wait (a limit that makes the run stall
  // can say so).
  void SetInterrupt(std::function<bool()> interrupt) { interrupt_ = std::move(interrupt); }
  void SetLongWaitNotice(Duration after, std::function<void(uint64_t bytes, Duration wait)> notice) {
    noticeAfter_ = after;
    notice_ = std::move(notice);
  }

  // Takes `n` bytes from the bucket and returns how long the caller must
  // wait before it sends them (zero when the bucket held enough). Callers
  // are served in the order of their calls: a later caller waits behind the
  // bytes an earlier one took, however large.
  Duration Reserve(uint64_t n);
  // Reserve, then wait as long as it says. `stop`, when given, is asked at
  // least every 50 ms while waiting; when it (or the interrupt) answers true
  // the wait ends early and Take returns false (the bytes stay taken).
  bool Take(uint64_t n, const std::function<bool()>& stop = {});
  // Waits until `when` on the limiter's clock, asking as Take does; false
  // when stopped first.
  bool WaitUntil(Duration when, const std::function<bool()>& stop = {});
  // True once the interrupt has answered true.
  bool Interrupted() const { return interrupt_ && interrupt_(); }

 private:
  const uint64_t rate_;
  const double capacity_;
  Clock now_;
  Sleep sleep_;
  std::function<bool()> interrupt_;
  Duration noticeAfter_{0};
  std::function<void(uint64_t, Duration)> notice_;
  std::atomic<bool> noticed_{false};
  std::mutex mu_;
  double tokens_ = 0;  // negative: bytes taken but not yet earned
  Duration last_{0};
};

// Paces one body through a limiter: the whole body takes its place in the
// queue at once, and its bytes are let go in small pieces, each when the
// bucket has earned it, so the body goes out at the rate rather than in one
// burst after a wait.
class BodyPacer {
 public:
  using Duration = RateLimiter::Duration;

  // Reserves `size` bytes. `stop` ends a wait early (as does the limiter's
  // interrupt).
  BodyPacer(RateLimiter& limiter, uint64_t size, std::function<bool()> stop = {});

  // Largest piece let go at once: a twentieth of a second's worth, between
  // 1 byte and 64 KiB.
  uint64_t Piece() const { return piece_; }
  // Waits until the body's bytes [0, end) are paid for; false when stopped.
  bool WaitFor(uint64_t end);
  // The bytes from `from` on are sent again (a rewound transfer): they are
  // reserved anew.
  void Rewind(uint64_t from);
  // Time until the last byte is paid for (zero when it already is).
  Duration Left() const;

 private:
  Duration dueAt(uint64_t end) const;

  RateLimiter& limiter_;
  uint64_t size_;
  uint64_t piece_;
  std::function<bool()> stop_;
  Duration end_{0};  // when the last byte is paid for
};

// The kind of the error of a request whose wait for the limiter was ended by
// its interrupt.
inline constexpr std::string_view kStopped = "stopped";

using RateLimiterPtr = std::shared_ptr<RateLimiter>;

// "50MB", "1.5 MB", "800kB", "2MiB", "1000": bytes per second, decimal units
// (k, M, G, T = 1000^n) and binary ones (Ki, Mi, Gi, Ti = 1024^n), each with
// or without a final "B", any letter case, an optional "/s". 0 means no limit.
base::Result<uint64_t> ParseByteRate(std::string_view text);

}  // namespace drovelkit
