/*
 * Turns the outcome of request attempts into one limit per cluster and admits metrics under the
 * smallest of them. SampleOf reduces a finished attempt to a sample, the cluster's AdaptiveLimit
 * judges it, and a change goes to the listener; growth also wakes threads waiting in Enter. Every
 * admission by Enter or TryEnter raises one count shared by all clusters, and Leave lowers it.
 * WaitWhilePaused separately delays requests to a cluster that asked for a pause. One mutex guards
 * the limits, the count and the callbacks.
 */
#include "engine/limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "engine/format.h"

namespace engine {

namespace {

// Size classes a quarter of a doubling wide: within one, sizes differ by at
// most a fifth, and so does the time their bytes take.
uint32_t sizeClass(int64_t bytes) {
  // Class 0 is kept for empty transfers, as the logarithm needs a positive size; the +1 keeps one
  // byte out of it. 1000 and 1100 bytes both round to 40 and share class 41, while 1200 bytes gets
  // 42.
  if (bytes <= 0) return 0;
  return static_cast<uint32_t>(std::lround(4 * std::log2(static_cast<double>(bytes)))) + 1;
}

// The largest int64_t size gives class 253, so the class never reaches the endpoint's bits above
// it.
uint32_t floorKey(drovelkit::Endpoint e, int64_t bytes) { return static_cast<uint32_t>(e) << 16 | sizeClass(bytes); }

constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

// The start is worked out backwards from the end and the duration. The node is held as a view, so
// its text must outlive the sample.
AttemptSample SampleOf(const drovelkit::Attempt& attempt, LimitClock::time_point end) {
  AttemptSample s;
  s.endpoint = attempt.endpoint;
  s.bytes = attempt.bytesSent + attempt.bytesReceived;
  s.node = attempt.node;
  s.end = end;
  s.start = end - std::chrono::duration_cast<LimitClock::duration>(attempt.duration);
  s.retryAfter = attempt.retryAfter;
  switch (attempt.outcome) {
    case drovelkit::AttemptOutcome::Success:
      s.signal = AttemptSignal::Success;
      break;
    case drovelkit::AttemptOutcome::ErrorStatus:
      s.signal = attempt.status == 503   ? AttemptSignal::Overloaded
                 : attempt.status == 429 ? AttemptSignal::TooMany
                                         : AttemptSignal::Other;
      break;
    case drovelkit::AttemptOutcome::TransportError:
      s.signal = attempt.failure == "timeout"   ? AttemptSignal::TimedOut
                 : attempt.failure == "connect" ? AttemptSignal::Refused
                                                : AttemptSignal::Other;
      break;
  }
  return s;
}

std::string_view LimitReasonLabel(LimitReason reason) {
  switch (reason) {
    case LimitReason::Initial:
      return "initial";
    case LimitReason::Grew:
      return "grew";
    case LimitReason::Latency:
      return "latency";
    case LimitReason::Overloaded:
      return "503";
    case LimitReason::TooMany:
      return "429";
    case LimitReason::TimedOut:
      return "timeout";
    case LimitReason::Refused:
      break;
  }
  return "refused";
}

AdaptiveLimit::AdaptiveLimit(const LimitSettings& settings, LimitClock::time_point now)
    : settings_(settings),
      limit_(std::clamp(settings.initial, 1, std::max(settings.ceiling, 1))),
      pausedUntil_(now),
      lastCut_(now),
      periodStart_(now) {}

std::optional<LimitChange> AdaptiveLimit::Observe(const AttemptSample& sample, int inUse) {
  switch (sample.signal) {
    case AttemptSignal::Success:
      return Succeeded(sample, inUse);
    case AttemptSignal::Overloaded:
      return Failed(sample, LimitReason::Overloaded);
    case AttemptSignal::TooMany:
      return Failed(sample, LimitReason::TooMany);
    case AttemptSignal::TimedOut:
      return Failed(sample, LimitReason::TimedOut);
    case AttemptSignal::Refused:
      return Failed(sample, LimitReason::Refused);
    case AttemptSignal::Other:
      // A reply all the same: the node is up.
      if (auto it = nodeFailures_.find(sample.node); it != nodeFailures_.end()) nodeFailures_.erase(it);
      break;
  }
  return std::nullopt;
}

std::optional<LimitChange> AdaptiveLimit::Succeeded(const AttemptSample& sample, int inUse) {
  if (auto it = nodeFailures_.find(sample.node); it != nodeFailures_.end()) nodeFailures_.erase(it);
  // The old floor stays in force through previous until the next rotation, so a new period does
  // not begin without a reference. Rotation happens only when a success arrives.
  if (sample.end - periodStart_ >= settings_.floorPeriod) {
    for (auto& [key, f] : floors_) {
      f.previous = f.current;
      f.current = std::chrono::nanoseconds::max();
    }
    periodStart_ = sample.end;
  }
  const auto latency = std::max(std::chrono::nanoseconds(0), sample.end - sample.start);
  Floor& f = floors_[floorKey(sample.endpoint, sample.bytes)];
  // The sample joins its floor before it is compared, so the first of its class has ratio 1 and
  // counts as near.
  f.current = std::min(f.current, latency);
  const auto floor = std::min(f.current, f.previous);
  const double floorNs = static_cast<double>(floor.count());
  const double slackNs = static_cast<double>(settings_.slack.count());
  const double ns = static_cast<double>(latency.count());
  // A floor of zero would divide by zero, so it counts as ratio 1.
  ratios_.push_back(floorNs > 0 ? ns / floorNs : 1.0);
  // With the default settings and a floor of 10 ms, replies up to 17 ms are near and those over 32
  // ms are far; those between count as neither.
  if (ns <= floorNs * settings_.nearFloor + slackNs) ++near_;
  if (ns > floorNs * settings_.farAboveFloor + slackNs) ++far_;
  mostInUse_ = std::max(mostInUse_, inUse);
  if (static_cast<int>(ratios_.size()) < limit_) return std::nullopt;

  const size_t mid = ratios_.size() / 2;
  // Only the middle element is needed, so a full sort is spared; for an even count it is the upper
  // of the two middle ones.
  std::nth_element(ratios_.begin(), ratios_.begin() + static_cast<std::ptrdiff_t>(mid), ratios_.end());
  latencyRatio_ = ratios_[mid];
  const int window = static_cast<int>(ratios_.size());
  // A limit of 5 needs at least 3 metrics in flight at some point in the window; otherwise fast
  // replies say nothing about a higher limit.
  const bool used = mostInUse_ * 2 >= limit_;
  std::optional<LimitChange> change;
  // Both tests need a strict majority: in a window of 4, two near replies are not enough, three
  // are.
  if (2 * near_ > window && used && limit_ < settings_.ceiling) {
    change = LimitChange{limit_, limit_ + 1, LimitReason::Grew};
  } else if (2 * far_ > window && limit_ > 1) {
    // Truncation lets the default cut move even small limits: 16 becomes 14 and 2 becomes 1.
    const int to = std::max(1, static_cast<int>(limit_ * settings_.latencyCut));
    change = LimitChange{limit_, to, LimitReason::Latency};
  }
  if (change) {
    limit_ = change->to;
    reason_ = change->reason;
    if (change->to < change->from) ++cuts_;
  }
  StartWindow();
  return change;
}

std::optional<LimitChange> AdaptiveLimit::Failed(const AttemptSample& sample, LimitReason reason) {
  std::chrono::nanoseconds pause{0};
  if (reason == LimitReason::Overloaded || reason == LimitReason::TooMany) {
    // A refusal is a reply: the node is up, only busy.
    if (auto it = nodeFailures_.find(sample.node); it != nodeFailures_.end()) nodeFailures_.erase(it);
    pause = std::clamp(sample.retryAfter, std::chrono::nanoseconds(0), settings_.longestPause);
    // The pause is set before the checks below, so a refusal that cuts nothing still holds
    // requests back. Taking the maximum means a later, shorter request never shortens a pause.
    pausedUntil_ = std::max(pausedUntil_, sample.end + std::chrono::duration_cast<LimitClock::duration>(pause));
  } else {
    auto it = nodeFailures_.find(sample.node);
    if (it == nodeFailures_.end()) it = nodeFailures_.emplace(std::string(sample.node), 0).first;
    // With downAfter at 2, a node's first and second failures in a row may cut; the third and
    // later ones end here until it replies again.
    if (++it->second > settings_.downAfter) return std::nullopt;
  }
  // Sent before the last cut: it tells of the load that cut was for.
  if (sample.start < lastCut_) return std::nullopt;
  lastCut_ = sample.end;
  // Successes gathered under the old load must not help the limit grow right after a cut. The
  // window and lastCut_ are renewed even when the limit is already 1.
  StartWindow();
  const int to = std::max(1, static_cast<int>(limit_ * settings_.cut));
  if (to == limit_) return std::nullopt;
  LimitChange change{limit_, to, reason, pause};
  limit_ = to;
  reason_ = reason;
  ++cuts_;
  return change;
}

void AdaptiveLimit::StartWindow() {
  ratios_.clear();
  near_ = 0;
  far_ = 0;
  mostInUse_ = 0;
}

ConcurrencyLimiter::ConcurrencyLimiter(std::vector<std::string> clusters, const LimitSettings& settings, Now now)
    : clusters_(std::move(clusters)), now_(now ? std::move(now) : Now([] { return LimitClock::now(); })) {
  const auto start = now_();
  for (size_t i = 0; i < clusters_.size(); ++i) limits_.emplace_back(settings, start);
}

void ConcurrencyLimiter::SetListener(Listener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::optional<size_t> ConcurrencyLimiter::Find(std::string_view cluster) const {
  for (size_t i = 0; i < clusters_.size(); ++i) {
    if (clusters_[i] == cluster) return i;
  }
  return std::nullopt;
}

void ConcurrencyLimiter::Observe(size_t cluster, const drovelkit::Attempt& attempt) {
  Observe(cluster, SampleOf(attempt, now_()));
}

void ConcurrencyLimiter::Observe(size_t cluster, const AttemptSample& sample) {
  {
    std::lock_guard lock(mu_);
    const std::optional<LimitChange> change = limits_.at(cluster).Observe(sample, inFlight_);
    if (!change) return;
    // The listener runs with mu_ held, which keeps changes in order; a cut then returns without
    // waking anyone, since it admits nobody.
    if (listener_) listener_(clusters_[cluster], *change);
    if (change->to < change->from) return;
  }
  changed_.notify_all();
}

bool ConcurrencyLimiter::TryEnter() {
  std::lock_guard lock(mu_);
  if (inFlight_ >= LimitLocked()) return false;
  ++inFlight_;
  return true;
}

bool ConcurrencyLimiter::Enter(const std::function<bool()>& stop) {
  auto stopped = [&] { return (stop && stop()) || (interrupt_ && interrupt_()); };
  std::unique_lock lock(mu_);
  while (inFlight_ >= LimitLocked()) {
    if (stopped()) return false;
    // Nothing signals a change in the stop callbacks, so the wait is timed to ask them again. They
    // run with mu_ held and must not call methods that lock it.
    changed_.wait_for(lock, kStopCheck);
  }
  // Even with room under the limit, a stopped run admits no new metric.
  if (stopped()) return false;
  ++inFlight_;
  return true;
}

void ConcurrencyLimiter::Leave() {
  {
    std::lock_guard lock(mu_);
    --inFlight_;
  }
  changed_.notify_one();
}

void ConcurrencyLimiter::SetInterrupt(std::function<bool()> interrupt) {
  std::lock_guard lock(mu_);
  interrupt_ = std::move(interrupt);
}

bool ConcurrencyLimiter::WaitWhilePaused(size_t cluster) {
  for (;;) {
    LimitClock::time_point until;
    std::function<bool()> interrupt;
    {
      // The deadline is read anew each round, so a pause extended meanwhile is obeyed. The
      // interrupt is copied so that it can run, and the thread sleep, without holding mu_.
      std::lock_guard lock(mu_);
      until = limits_.at(cluster).PausedUntil();
      interrupt = interrupt_;
    }
    const auto now = now_();
    if (now >= until) return true;
    if (interrupt && interrupt()) return false;
    std::this_thread::sleep_for(std::min<LimitClock::duration>(until - now, kStopCheck));
  }
}

int ConcurrencyLimiter::Limit() const {
  std::lock_guard lock(mu_);
  return LimitLocked();
}

// Callers must hold mu_; calling Limit() there instead would lock the same non-recursive mutex
// twice. Without clusters the limit is 1, so metrics run one at a time.
int ConcurrencyLimiter::LimitLocked() const {
  int limit = limits_.empty() ? 1 : limits_.front().Limit();
  for (const AdaptiveLimit& l : limits_) limit = std::min(limit, l.Limit());
  return limit;
}

int ConcurrencyLimiter::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

std::vector<ConcurrencyLimiter::View> ConcurrencyLimiter::Views() const {
  std::lock_guard lock(mu_);
  std::vector<View> out;
  for (size_t i = 0; i < clusters_.size(); ++i) {
    out.push_back(
        View{clusters_[i], limits_[i].Limit(), limits_[i].LastReason(), limits_[i].LatencyRatio(), limits_[i].Cuts()});
  }
  return out;
}

std::string ConcurrencyLimiter::Summary() const {
  const std::vector<View> views = Views();
  std::string out = fmt::format("limit {} (", Limit());
  for (size_t i = 0; i < views.size(); ++i) {
    out +=
        fmt::format("{}{} {} {}", i ? ", " : "", views[i].cluster, views[i].limit, LimitReasonLabel(views[i].reason));
  }
  return out + ")";
}

std::string ConcurrencyLimiter::Json() const {
  const std::vector<View> views = Views();
  base::JsonWriter w;
  w.BeginObject().Key("limit").Int(Limit()).Key("clusters").BeginArray();
  for (const View& v : views) {
    w.BeginObject().Key("cluster").String(v.cluster).Key("limit").Int(v.limit);
    w.Key("reason").String(LimitReasonLabel(v.reason)).Key("cuts").Int(v.cuts).EndObject();
  }
  w.EndArray().EndObject();
  return w.text();
}

std::string CutWarning(std::string_view cluster, const LimitChange& change) {
  std::string why;
  switch (change.reason) {
    case LimitReason::Overloaded:
      why = "a node answered 503 (too busy)";
      break;
    case LimitReason::TooMany:
      why = "a node answered 429 (too many requests)";
      break;
    case LimitReason::TimedOut:
      why = "a request timed out";
      break;
    case LimitReason::Refused:
      why = "a connection was refused";
      break;
    case LimitReason::Latency:
      why = "replies took far longer than their usual time";
      break;
    case LimitReason::Initial:
    case LimitReason::Grew:
      why = LimitReasonLabel(change.reason);
      break;
  }
  // Only 503 and 429 cuts carry a pause, already capped at longestPause, so the text gives the
  // time applied.
  if (change.pause.count() > 0) why += ", pausing its requests for " + formatElapsed(change.pause);
  return fmt::format("WARNING: {} limit cut from {} to {} metrics in flight: {}\n", cluster, change.from, change.to,
                     why);
}

}  // namespace engine
