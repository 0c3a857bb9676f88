#include "engine/retry.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/output.h"
#include "drovelkit/http.h"
#include "engine/metrics.h"

namespace engine {

namespace {
std::mutex g_sleepMu;
SleepFunc g_sleep;
}  // namespace

void setSleepFunc(SleepFunc fn) {
  std::lock_guard lock(g_sleepMu);
  g_sleep = std::move(fn);
}

void sleepFor(std::chrono::nanoseconds d) {
  SleepFunc fn;
  {
    std::lock_guard lock(g_sleepMu);
    fn = g_sleep;
  }
  if (fn) {
    fn(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

base::Result<> retry(int num, int delaySeconds, const std::function<base::Result<>()>& fn) {
  return retry(RetryClass{num, std::chrono::seconds(delaySeconds)}, 1.0, std::chrono::nanoseconds(0), nullptr, fn);
}

std::chrono::nanoseconds retryPause(const RetryClass& cls, double backoff, std::chrono::nanoseconds maxWait, int k) {
  std::chrono::nanoseconds pause = cls.wait;
  if (backoff > 1.0) {
    long double grown = static_cast<long double>(cls.wait.count());
    for (int i = 0; i < k; ++i) {
      grown *= backoff;
      if (grown > 9.0e18L) break;  // far beyond any bound; keeps the cast in range
    }
    pause = std::chrono::nanoseconds(static_cast<int64_t>(std::min<long double>(grown, 9.0e18L)));
  }
  if (maxWait.count() > 0 && pause > maxWait) pause = maxWait;
  return pause;
}

base::Result<> retry(const RetryClass& cls, double backoff, std::chrono::nanoseconds maxWait,
                     const std::function<void()>& failed, const std::function<base::Result<>()>& fn) {
  base::Result<> last;
  for (int i = 0; i < cls.attempts; ++i) {
    last = fn();
    if (last) return {};
    // A request that no node can take fails the same way every time; one
    // stopped because the run is stopping is not tried again.
    if (last.error().Is(drovelkit::kUnsendable) || last.error().Is(drovelkit::kStopped)) return last;
    if (failed) failed();
    sleepFor(retryPause(cls, backoff, maxWait, i));
    base::WriteStdoutDirect(fmt::format("{}, retrying..\n", last.error().message()));
  }
  return last;
}

namespace {

// A failed try of one of the run's loops, counted where the run counts it.
// (Small enough for std::function to hold without allocating.)
std::function<void()> countRetry(const RunRecord& run, bool write) {
  return [&run, write] {
    run.counters->totalRetryCount.fetch_add(1, std::memory_order_relaxed);
    if (run.metrics) run.metrics->retried(write ? "write" : "read");
  };
}

// The loop's last error, marked with `exhausted` when every attempt was made
// (the text stays the same).
base::Result<> retryClass(const RunRecord& run, bool write, std::string_view exhausted,
                          const std::function<base::Result<>()>& fn) {
  const RetrySettings& s = run.retries;
  auto r = retry(write ? s.write : s.read, s.backoff, s.maxWait, countRetry(run, write), fn);
  if (r || r.error().Is(drovelkit::kUnsendable) || r.error().Is(drovelkit::kStopped)) return r;
  base::Error marked(r.error().message(), r.error());
  marked.set_kind(std::string(exhausted));
  return base::Fail(std::move(marked));
}

}  // namespace

base::Result<> retryRead(const RunRecord& run, const std::function<base::Result<>()>& fn) {
  return retryClass(run, false, kReadsExhausted, fn);
}

base::Result<> retryWrite(const RunRecord& run, const std::function<base::Result<>()>& fn) {
  return retryClass(run, true, kWritesExhausted, fn);
}

}  // namespace engine
