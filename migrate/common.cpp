/*
 * Ends the process on fatal errors, repeats failing cluster requests with growing pauses, and
 * formats sizes and times for output. Callers' read and write loops enter through retryRead or
 * retryWrite, which pick the run's settings and hand over to the general retry loop; that loop
 * pauses through sleepFor. The fatal hook, the fatal note and the sleep replacement are
 * process-wide, each guarded by a mutex, and take effect only for calls that start after they are
 * set.
 */
#include "migrate/common.h"

#include "drovelkit/http.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/output.h"
#include "migrate/metrics.h"

namespace migrate {

namespace {
// Guards the hook and the note. g_fatalEntered stays outside it, so choosing the first failing
// thread needs no lock.
std::mutex g_fatalHookMu;
std::function<void(std::string_view)> g_fatalHook;
FatalNote g_fatalNote;
std::atomic<bool> g_fatalEntered{false};
}  // namespace

void setFatalHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(g_fatalHookMu);
  g_fatalHook = std::move(hook);
}

void setFatalNote(FatalNote note) {
  std::lock_guard lock(g_fatalHookMu);
  g_fatalNote = std::move(note);
}

void countCopied(const RunRecord& run, MetricTally& tally, const CopiedKind& copied) {
  run.counters->totalByteCount.fetch_add(copied.bytes);
  if (copied.bytes > 0) tally.add(copied);
}

namespace {

[[noreturn]] void fatalWith(std::string_view message, const base::Error* err) {
  // The first fatal error ends the process; any later one (another task
  // failing at the same moment) waits here for that.
  if (g_fatalEntered.exchange(true)) {
    while (true) ::pause();
  }
  std::function<void(std::string_view)> hook;
  FatalNote note;
  {
    // Copies are taken so that the hook and the note run without the lock; either may then call
    // the setters without deadlock.
    std::lock_guard lock(g_fatalHookMu);
    hook = g_fatalHook;
    note = g_fatalNote;
  }
  if (hook) hook(message);
  // A message that names a huge metric (a 1 MiB name, once in the message
  // and once in its cause) is cut in the middle rather than printed whole.
  constexpr size_t kHead = 8 * 1024, kTail = 2 * 1024;
  std::string line = "ERROR: ";
  // The extra 100 bytes keep a message barely over 10240 bytes whole, since the marker would save
  // little: 10340 bytes print in full, while 10341 lose the middle 101.
  if (message.size() > kHead + kTail + 100) {
    line += message.substr(0, kHead);
    line += fmt::format(" ... [{} bytes left out] ... ", message.size() - kHead - kTail);
    line += message.substr(message.size() - kTail);
  } else {
    line += message;
  }
  line += '\n';
  if (note) {
    if (std::string more = note(err); !more.empty()) line += more + '\n';
  }
  base::WriteStderr(line);
  // _Exit runs no exit handlers or static destructors, which other threads still running could
  // trip over, and need not flush stdio, so stdout is flushed by hand first.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

void fatalMessage(std::string_view message) { fatalWith(message, nullptr); }

void fatalError(const base::Error& err) { fatalWith(err.message(), &err); }

void exitStatus(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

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
    // The copy lets several threads pause at once; calling under the lock would make them sleep in
    // turn.
    fn = g_sleep;
  }
  if (fn) {
    fn(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

base::Result<> retry(int num, int delaySeconds, const std::function<base::Result<>()>& fn) {
  // A backoff of 1.0 keeps the pause constant, and a zero maxWait sets no bound.
  return retry(RetryClass{num, std::chrono::seconds(delaySeconds)}, 1.0, std::chrono::nanoseconds(0), nullptr, fn);
}

// With a wait of 2s, backoff 2 and maxWait 10s, k = 0, 1, 2, 3 gives 2s, 4s, 8s and 10s (16s cut
// to the bound). A backoff of 1.0 or less leaves the wait as it is.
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
    // The last failed try pauses and prints too, so `failed` runs once for each try that reaches
    // this point, not once per repeat.
    sleepFor(retryPause(cls, backoff, maxWait, i));
    base::WriteStdoutDirect(fmt::format("{}, retrying..\n", last.error().message()));
  }
  return last;
}

namespace {

// A failed try of one of the run's loops, counted where the run counts it.
// (Small enough for std::function to hold without allocating.)
std::function<void()> countRetry(const RunRecord& run, bool write) {
  // Holds run by reference, so the callback must not outlive it; retryClass uses it only during
  // its own call.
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
  // These two kinds end the loop early, so the attempts were not used up and the error keeps its
  // own kind.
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

bool hasMetricType(std::string_view typeList, std::string_view metricType) {
  size_t start = 0;
  while (true) {
    size_t comma = typeList.find(',', start);
    std::string_view piece =
        typeList.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Pieces are compared whole, with no trimming: "text,numeric" holds "numeric" but not "num",
    // and "text, numeric" does not match because of the space.
    if (piece == metricType) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::string byteCountSI(int64_t b) {
  constexpr int64_t kUnit = 1000;
  if (b < kUnit) return fmt::format("{} B", b);
  int64_t div = kUnit;
  int exp = 0;
  // Each pass moves up one prefix: 1500 makes none and gives "1.5 kB", 1000000 makes one and gives
  // "1.0 MB". The largest int64_t makes five, ending at 'E', so the index stays inside the prefix
  // string.
  for (int64_t n = b / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(b) / static_cast<double>(div), "kMGTPE"[exp]);
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  std::string out;
  // Adding 1 before negating keeps the smallest int64_t from overflowing; the 1 is put back in
  // unsigned arithmetic.
  uint64_t u = ms < 0 ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  if (ms < 0) out += '-';
  if (u < 1000) return out + fmt::format("{}ms", u);
  uint64_t hours = u / 3'600'000;
  uint64_t minutes = (u / 60'000) % 60;
  uint64_t seconds = (u / 1000) % 60;
  uint64_t millis = u % 1000;
  // Both tests use the whole time, not the remainder, so a zero minute still shows after hours:
  // 3600000 ms prints "1h0m0s".
  if (u >= 3'600'000) out += fmt::format("{}h", hours);
  if (u >= 60'000) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", seconds);
  if (millis != 0) {
    // Padding to three digits keeps the place value: 7004 ms gives "004" and "7.004s", while 1500
    // ms gives "500", trimmed to "1.5s".
    std::string frac = fmt::format("{:03}", millis);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  out += 's';
  return out;
}

std::string elapsedSince(std::chrono::steady_clock::time_point start) {
  return formatElapsed(std::chrono::steady_clock::now() - start);
}

}  // namespace migrate
