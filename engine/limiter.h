// Limits on the metrics a run has in flight that follow what the clusters
// answer (--concurrency auto). Each cluster keeps a limit of its own and the
// tighter one governs. A limit grows by one for every window of successful
// requests (as many as the limit) while their latency stays near its floor
// and at least half the limit is in use; it is cut at once when a node
// answers 503 or 429, a request times out or a connection is refused, at
// most once per round trip; a Retry-After holds the cluster's requests back
// as long as the node asks. A limit never touches what a request came to:
// failures stay failures, and the retry loops count them as always.
//
// AdaptiveLimit decides from the times it is handed, so tests drive it with
// a clock of their own; ConcurrencyLimiter shares the limits among threads
// and admits metrics under them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovelkit/observer.h"

namespace engine {

using LimitClock = std::chrono::steady_clock;

// The ceiling of --concurrency auto unless --max-concurrency says otherwise,
// and the most it may say: the run starts a worker thread for every metric
// the ceiling lets in.
inline constexpr int kDefaultMaxConcurrency = 64;
inline constexpr int kMaxConcurrency = 1024;

// What one request attempt came to, as a limit sees it.
enum class AttemptSignal : uint8_t {
  Success,     // status 200: a latency sample
  Overloaded,  // 503
  TooMany,     // 429
  TimedOut,    // no reply within the time-out
  Refused,     // no connection could be made
  Other,       // any other failure: neither a sample nor a reason to cut
};

struct AttemptSample {
  AttemptSignal signal = AttemptSignal::Success;
  // Latency floors are kept per endpoint and per size (bytes both ways):
  // a large read takes longer than a small write without any queue.
  drovelkit::Endpoint endpoint = drovelkit::Endpoint::Other;
  int64_t bytes = 0;
  // A node that keeps failing without a reply is down, not overloaded.
  std::string_view node;
  // When it was sent (after any wait for the write rate) and when it ended.
  LimitClock::time_point start;
  LimitClock::time_point end;
  // What a refusing node asked for.
  std::chrono::nanoseconds retryAfter{0};
};

// The sample of a client's attempt that ended at `end`.
AttemptSample SampleOf(const drovelkit::Attempt& attempt, LimitClock::time_point end);

enum class LimitReason : uint8_t {
  Initial,     // not changed yet
  Grew,        // a window of fast replies with the limit in use
  Latency,     // a window of replies far above the floor
  Overloaded,  // a node answered 503
  TooMany,     // a node answered 429
  TimedOut,    // a request timed out
  Refused,     // a connection was refused
};

// "initial", "grew", "latency", "503", "429", "timeout", "refused".
std::string_view LimitReasonLabel(LimitReason reason);

struct LimitSettings {
  int initial = 4;
  // --max-concurrency; the floor is 1.
  int ceiling = kDefaultMaxConcurrency;
  // What a cut keeps. A metric in flight is not one request: its rollup
  // reads and writes fan out by period and owner, so one metric too many
  // is several requests too many for nodes that also serve their own
  // users. Halving gets below what they take within a round trip or two,
  // where 0.9 would need seven cuts, each a round of refusals and retry
  // pauses; the growth by one per window wins the overshoot back.
  double cut = 0.5;
  // What a window of replies far above their floor keeps: latency alone
  // says less than a refusal, so the step is small.
  double latencyCut = 0.9;
  // A reply is near its floor within nearFloor times it plus slack (the
  // slack keeps scheduling noise on fast links from counting as a queue),
  // far above it past farAboveFloor times it plus slack.
  double nearFloor = 1.5;
  double farAboveFloor = 3.0;
  std::chrono::nanoseconds slack{std::chrono::milliseconds(2)};
  // Floors are measured again every period: each is the least latency of
  // the current period and the one before, so a cluster that got slower
  // for good is not held to its old speed for ever.
  std::chrono::nanoseconds floorPeriod{std::chrono::seconds(30)};
  // The longest Retry-After honoured.
  std::chrono::nanoseconds longestPause{std::chrono::seconds(60)};
  // Time-outs and refused connections in a row from one node after which
  // it counts as down: its further ones cut nothing (its requests go to
  // the other owners).
  int downAfter = 2;
};

struct LimitChange {
  int from = 0;
  int to = 0;
  LimitReason reason = LimitReason::Initial;
  // The pause the node asked for along with the cut (capped); 0: none.
  std::chrono::nanoseconds pause{0};
};

// The warning a cut prints: "WARNING: source limit cut from 16 to 8 metrics
// in flight: a node answered 503 (too busy), pausing its requests for 1s".
std::string CutWarning(std::string_view cluster, const LimitChange& change);

// One cluster's limit. Not safe for use by several threads at once.
class AdaptiveLimit {
 public:
  explicit AdaptiveLimit(const LimitSettings& settings, LimitClock::time_point now);

  // Takes one attempt into account; `inUse` is the number of metrics in
  // flight as it ended. Returns the change of the limit it made, if any.
  std::optional<LimitChange> Observe(const AttemptSample& sample, int inUse);

  int Limit() const { return limit_; }
  LimitReason LastReason() const { return reason_; }
  int64_t Cuts() const { return cuts_; }
  // Requests to the cluster wait until then.
  LimitClock::time_point PausedUntil() const { return pausedUntil_; }
  // The median of latency over floor in the last window completed; 0
  // before the first.
  double LatencyRatio() const { return latencyRatio_; }

 private:
  struct Floor {
    std::chrono::nanoseconds current = std::chrono::nanoseconds::max();
    std::chrono::nanoseconds previous = std::chrono::nanoseconds::max();
  };

  std::optional<LimitChange> Succeeded(const AttemptSample& sample, int inUse);
  std::optional<LimitChange> Failed(const AttemptSample& sample, LimitReason reason);
  void StartWindow();

  const LimitSettings settings_;
  int limit_;
  LimitReason reason_ = LimitReason::Initial;
  int64_t cuts_ = 0;
  LimitClock::time_point pausedUntil_;
  // Attempts sent before the last cut cut nothing more.
  LimitClock::time_point lastCut_;
  double latencyRatio_ = 0;

  std::map<uint32_t, Floor> floors_;  // by endpoint and size class
  LimitClock::time_point periodStart_;

  // The window: its successes' latency over floor, how many were near the
  // floor and how many far above it, and the most metrics in flight.
  std::vector<double> ratios_;
  int near_ = 0;
  int far_ = 0;
  int mostInUse_ = 0;

  std::map<std::string, int, std::less<>> nodeFailures_;  // in a row, by node
};

// The limits of a run's clusters and the gate that admits metrics under the
// tightest. Safe for use by any number of threads.
class ConcurrencyLimiter {
 public:
  using Now = std::function<LimitClock::time_point()>;
  using Listener = std::function<void(std::string_view cluster, const LimitChange& change)>;

  // One limit for each cluster named ("source", "dest"); `now` defaults to
  // the steady clock.
  ConcurrencyLimiter(std::vector<std::string> clusters, const LimitSettings& settings, Now now = {});
  ConcurrencyLimiter(const ConcurrencyLimiter&) = delete;
  ConcurrencyLimiter& operator=(const ConcurrencyLimiter&) = delete;

  // Told of every change, in the order they were made (under the limiter's
  // lock: it must be short and must not call the limiter).
  void SetListener(Listener listener);

  // The position of a cluster among those named; none when not named.
  std::optional<size_t> Find(std::string_view cluster) const;

  // An attempt to cluster `cluster` ended just now.
  void Observe(size_t cluster, const drovelkit::Attempt& attempt);
  void Observe(size_t cluster, const AttemptSample& sample);

  // A metric may start when fewer than the governing limit are in flight.
  // Enter waits for that; `stop` and the interrupt are asked at least every
  // 50 ms, and a true answer ends the wait with false. Every true answer is
  // paired with Leave.
  bool TryEnter();
  bool Enter(const std::function<bool()>& stop);
  void Leave();

  // Holds a request to `cluster` back while a node of it asked for a pause;
  // false when interrupted first.
  bool WaitWhilePaused(size_t cluster);

  // Once `interrupt` answers true (the run is asked to stop), every wait
  // ends early.
  void SetInterrupt(std::function<bool()> interrupt);

  int Limit() const;
  int InFlight() const;

  struct View {
    std::string cluster;
    int limit = 0;
    LimitReason reason = LimitReason::Initial;
    double latencyRatio = 0;
    int64_t cuts = 0;  // how often it was cut
  };
  std::vector<View> Views() const;

  // "limit 12 (source 16 grew, dest 12 503)": the governing limit, then each
  // cluster's with the reason of its last change.
  std::string Summary() const;
  // {"limit":12,"clusters":[{"cluster":"source","limit":16,"reason":"grew","cuts":0},...]}
  std::string Json() const;

 private:
  int LimitLocked() const;

  const std::vector<std::string> clusters_;
  const Now now_;
  Listener listener_;
  std::function<bool()> interrupt_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<AdaptiveLimit> limits_;
  int inFlight_ = 0;
};

}  // namespace engine
