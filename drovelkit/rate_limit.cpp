/*
 * Implements a token bucket that may go into debt, the pacing of a body through it, and the
 * parsing of rate texts. Reserve takes the bytes under the lock and turns a negative balance into
 * a wait; the sleeping happens outside the lock, in WaitUntil. BodyPacer reserves a whole body at
 * once and works out when earlier bytes are due by counting back from the last one. Time is read
 * from the limiter's own clock throughout, so a replaced clock and sleep must advance together.
 */
#include "drovelkit/rate_limit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>

namespace drovelkit {

namespace {
// Wide enough for a rate's digits times its unit, worked out exactly.
__extension__ typedef unsigned __int128 u128;
}  // namespace

// A rate of 0 becomes 1, which keeps the later divisions defined. The capacity reads rate_, so
// rate_ must stay declared before it.
RateLimiter::RateLimiter(uint64_t bytesPerSecond, Clock now, Sleep sleep)
    : rate_(std::max<uint64_t>(bytesPerSecond, 1)),
      capacity_(static_cast<double>(rate_) / 10),
      now_(std::move(now)),
      sleep_(std::move(sleep)) {
  if (!now_) {
    now_ = [] { return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()); };
  }
  if (!sleep_) sleep_ = [](Duration d) { std::this_thread::sleep_for(d); };
  // Without this the first refill would count from the clock's zero point and the bucket would not
  // start empty.
  last_ = now_();
}

bool RateLimiter::Take(uint64_t n, const std::function<bool()>& stop) {
  const Duration wait = Reserve(n);
  if (wait <= Duration::zero()) return true;
  return WaitUntil(now_() + wait, stop);
}

bool RateLimiter::WaitUntil(Duration when, const std::function<bool()>& stop) {
  while (true) {
    // The time left is worked out anew each round, so sleeps that run short or long correct
    // themselves. A wait already over succeeds without asking stop.
    const Duration left = when - now_();
    if (left <= Duration::zero()) return true;
    if ((stop && stop()) || Interrupted()) return false;
    sleep_(std::min<Duration>(left, std::chrono::milliseconds(50)));
  }
}

RateLimiter::Duration RateLimiter::Reserve(uint64_t n) {
  Duration wait = Duration::zero();
  {
    std::lock_guard l(mu_);
    const Duration t = now_();
    if (t > last_) {
      const double earned = std::chrono::duration<double>(t - last_).count() * static_cast<double>(rate_);
      tokens_ = std::min(capacity_, tokens_ + earned);
      last_ = t;
    }
    // At 1000 bytes/s an empty bucket gives the first 500 bytes a wait of 0.5 s, and another 500
    // taken at once a wait of 1 s.
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return Duration::zero();
    wait = Duration(static_cast<int64_t>(std::ceil(-tokens_ / static_cast<double>(rate_) * 1e9)));
  }
  // Runs after the lock is released, so the notice may use the limiter. The exchange comes last,
  // so short waits do not use up the single notice.
  if (notice_ && wait > noticeAfter_ && !noticed_.exchange(true)) notice_(n, wait);
  return wait;
}

BodyPacer::BodyPacer(RateLimiter& limiter, uint64_t size, std::function<bool()> stop)
    : limiter_(limiter),
      size_(size),
      piece_(std::clamp<uint64_t>(limiter.Rate() / 20, 1, 64 * 1024)),
      stop_(std::move(stop)) {
  end_ = limiter_.Now() + limiter_.Reserve(size_);
}

// Byte k of the body is paid for (size - k) / rate before the last one.
BodyPacer::Duration BodyPacer::dueAt(uint64_t end) const {
  // With 1000 bytes at 100 bytes/s, byte 250 is due 7.5 s before the end. The min keeps the
  // unsigned subtraction from wrapping when end is past the size.
  const double early = static_cast<double>(size_ - std::min(end, size_)) / static_cast<double>(limiter_.Rate());
  return end_ - Duration(static_cast<int64_t>(early * 1e9));
}

bool BodyPacer::WaitFor(uint64_t end) {
  const Duration due = dueAt(end);
  if (due <= limiter_.Now()) return true;
  return limiter_.WaitUntil(due, stop_);
}

// The earlier reservation is not given back, so resent bytes count against the rate again.
void BodyPacer::Rewind(uint64_t from) { end_ = limiter_.Now() + limiter_.Reserve(size_ - std::min(from, size_)); }

BodyPacer::Duration BodyPacer::Left() const { return std::max(end_ - limiter_.Now(), Duration::zero()); }

base::Result<uint64_t> ParseByteRate(std::string_view text) {
  const std::string original(text);
  auto bad = [&] {
    return base::Failf("invalid byte rate \"{}\" (expected a number of bytes per second such as 50MB or 800kB)",
                       original);
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  // The number as digits and a count of decimals, so that the rate is worked
  // out exactly: a fraction of a byte is refused, never rounded.
  u128 digits = 0;
  int decimals = 0;
  size_t at = 0;
  bool point = false, any = false;
  constexpr u128 kTooMany = static_cast<u128>(1) << 76;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    any = true;
    // Checked before the multiplication, so digits stays below 2^80.
    if (digits > kTooMany) return bad();
    digits = digits * 10 + static_cast<unsigned>(c - '0');
    if (point) ++decimals;
  }
  if (!any || decimals > 18) return bad();

  std::string unit;
  for (char c : trim(text.substr(at))) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The order matters: "mb/s" loses "/s", then "b", leaving "m".
  if (unit.ends_with("/s")) unit.resize(unit.size() - 2);
  if (unit.ends_with('b')) unit.pop_back();
  u128 scale = 1;
  if (!unit.empty()) {
    static constexpr std::string_view kPrefixes = "kmgt";
    const size_t p = kPrefixes.find(unit[0]);
    if (p == std::string_view::npos) return bad();
    const bool binary = unit.size() == 2 && unit[1] == 'i';
    if (unit.size() > 1 && !binary) return bad();
    // The position in kPrefixes sets the power: "m" is at 1, so the loop multiplies twice.
    for (size_t i = 0; i <= p; ++i) scale *= binary ? 1024 : 1000;
  }
  u128 divisor = 1;
  for (int i = 0; i < decimals; ++i) divisor *= 10;
  const u128 scaled = digits * scale;  // below 2^120: digits < 2^80, scale <= 2^40
  // "1.5MB" is 15 * 1000000 / 10 = 1500000; a bare "1.5" leaves a remainder of 5 and is refused.
  if (scaled % divisor != 0) {
    return base::Failf("invalid byte rate \"{}\": not a whole number of bytes per second", original);
  }
  const u128 bytes = scaled / divisor;
  if (bytes > 1'000'000'000'000'000'000ull) return bad();
  return static_cast<uint64_t>(bytes);
}

}  // namespace drovelkit
