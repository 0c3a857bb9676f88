#include "engine/limiter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace std::chrono_literals;

// A limit driven by a clock of the test's own: each attempt is sent at the
// current time and ends `latency` later, when the clock stands there.
class LimitTest : public ::testing::Test {
 protected:
  LimitSettings settings() const {
    LimitSettings s;
    s.initial = 4;
    s.ceiling = 8;
    s.slack = 0ns;
    return s;
  }

  AttemptSample attempt(AttemptSignal signal, std::chrono::nanoseconds latency, std::string_view node = "n1") {
    AttemptSample s;
    s.signal = signal;
    s.endpoint = drovelkit::Endpoint::ReadRaw;
    s.bytes = 1000;
    s.node = node;
    s.start = now;
    now += latency;
    s.end = now;
    return s;
  }

  // As many successes as the limit, at `latency` with `inUse` metrics in
  // flight; the last change they made.
  std::optional<LimitChange> window(AdaptiveLimit& l, std::chrono::nanoseconds latency, int inUse) {
    std::optional<LimitChange> last;
    for (int i = l.Limit(); i > 0; --i) {
      if (auto c = l.Observe(attempt(AttemptSignal::Success, latency), inUse)) last = c;
    }
    return last;
  }

  LimitClock::time_point now{};
};

// It grows by one per window of fast replies while at least half of it is in
// use, and stops at the ceiling; an unused limit or a slow window keeps it.
TEST_F(LimitTest, GrowsOnlyWhileFastAndInUse) {
  AdaptiveLimit l(settings(), now);
  EXPECT_EQ(l.Limit(), 4);
  EXPECT_EQ(l.LastReason(), LimitReason::Initial);
  // Three replies of a window change nothing; the fourth ends it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(l.Observe(attempt(AttemptSignal::Success, 10ms), 4));
  auto grew = l.Observe(attempt(AttemptSignal::Success, 10ms), 4);
  ASSERT_TRUE(grew);
  EXPECT_EQ(grew->from, 4);
  EXPECT_EQ(grew->to, 5);
  EXPECT_EQ(l.LastReason(), LimitReason::Grew);
  EXPECT_DOUBLE_EQ(l.LatencyRatio(), 1.0);

  EXPECT_FALSE(window(l, 10ms, 2));  // 2 of 5 in use
  EXPECT_EQ(l.Limit(), 5);
  EXPECT_FALSE(window(l, 20ms, 5));  // twice the floor: a queue is forming
  EXPECT_EQ(l.Limit(), 5);
  EXPECT_DOUBLE_EQ(l.LatencyRatio(), 2.0);
  EXPECT_TRUE(window(l, 14ms, 3));  // within 1.5 times the floor, 3 of 5 in use
  EXPECT_EQ(l.Limit(), 6);
  for (int i = 0; i < 5; ++i) window(l, 10ms, 8);
  EXPECT_EQ(l.Limit(), 8);
}

// Floors are kept per endpoint and size: a large read that takes ten times
// a small one is no queue.
TEST_F(LimitTest, FloorsPerEndpointAndSize) {
  AdaptiveLimit l(settings(), now);
  for (int i = 0; i < 4; ++i) {
    AttemptSample s = attempt(AttemptSignal::Success, i % 2 ? 100ms : 10ms);
    if (i % 2) s.bytes = 1'000'000;
    l.Observe(s, 4);
  }
  EXPECT_EQ(l.Limit(), 5);
}

// Replies far above their floor for a whole window cut by a tenth.
TEST_F(LimitTest, LatencyFarAboveTheFloorCutsALittle) {
  LimitSettings s = settings();
  s.initial = 8;
  AdaptiveLimit l(s, now);
  l.Observe(attempt(AttemptSignal::Success, 10ms), 8);
  auto cut = window(l, 40ms, 8);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->to, 7);
  EXPECT_EQ(cut->reason, LimitReason::Latency);
}

// The floor is measured again every period: once the cluster is slower for
// good, the limit first falls, then grows again against its new speed.
TEST_F(LimitTest, FloorIsMeasuredAgain) {
  LimitSettings s = settings();
  s.floorPeriod = 1s;
  AdaptiveLimit l(s, now);
  window(l, 10ms, 8);
  ASSERT_EQ(l.Limit(), 5);
  const auto slower = now;
  int lowest = l.Limit();
  while (now - slower < 3s) {
    window(l, 100ms, 8);
    lowest = std::min(lowest, l.Limit());
  }
  EXPECT_EQ(lowest, 1);
  EXPECT_GT(l.Limit(), 2);
  EXPECT_EQ(l.LastReason(), LimitReason::Grew);
}

// 503, 429, a time-out and a refused connection each halve the limit at
// once, down to 1; attempts sent before a cut cut no further.
TEST_F(LimitTest, OverloadHalvesOncePerRoundTrip) {
  const struct {
    AttemptSignal signal;
    LimitReason reason;
  } cases[] = {
      {AttemptSignal::Overloaded, LimitReason::Overloaded},
      {AttemptSignal::TooMany, LimitReason::TooMany},
      {AttemptSignal::TimedOut, LimitReason::TimedOut},
      {AttemptSignal::Refused, LimitReason::Refused},
  };
  for (const auto& c : cases) {
    LimitSettings s = settings();
    s.initial = 8;
    AdaptiveLimit l(s, now);
    // Two attempts in flight together: the first to end cuts, the other
    // was sent before that and does not.
    AttemptSample a = attempt(c.signal, 5ms, "a");
    AttemptSample b = a;
    b.node = "b";
    b.end += 1ms;
    now = b.end;
    auto cut = l.Observe(a, 8);
    ASSERT_TRUE(cut) << LimitReasonLabel(c.reason);
    EXPECT_EQ(cut->from, 8);
    EXPECT_EQ(cut->to, 4);
    EXPECT_EQ(cut->reason, c.reason);
    EXPECT_FALSE(l.Observe(b, 8));
    EXPECT_EQ(l.Limit(), 4);
    EXPECT_EQ(l.LastReason(), c.reason);
    // Sent after the cut: cuts again, down to the floor of 1.
    for (int want : {2, 1}) {
      auto again = l.Observe(attempt(c.signal, 5ms, want == 2 ? "a" : "b"), 4);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->to, want);
    }
    EXPECT_FALSE(l.Observe(attempt(c.signal, 5ms, "c"), 1));
    EXPECT_EQ(l.Limit(), 1);
  }
}

// Other failures (a 500, a "no data" reply, a stopped request) are neither
// samples nor cuts.
TEST_F(LimitTest, OtherFailuresChangeNothing) {
  AdaptiveLimit l(settings(), now);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(l.Observe(attempt(AttemptSignal::Other, 1ms), 4));
  EXPECT_EQ(l.Limit(), 4);
}

// A node that keeps refusing connections is down, not overloaded: after two
// in a row its refusals cut nothing more, until it answers again.
TEST_F(LimitTest, NodeDownStopsCutting) {
  LimitSettings s = settings();
  s.initial = 8;
  AdaptiveLimit l(s, now);
  EXPECT_TRUE(l.Observe(attempt(AttemptSignal::Refused, 1ms, "down"), 8));
  EXPECT_TRUE(l.Observe(attempt(AttemptSignal::TimedOut, 1ms, "down"), 8));
  EXPECT_FALSE(l.Observe(attempt(AttemptSignal::Refused, 1ms, "down"), 8));
  EXPECT_EQ(l.Limit(), 2);
  l.Observe(attempt(AttemptSignal::Success, 1ms, "down"), 2);
  EXPECT_TRUE(l.Observe(attempt(AttemptSignal::Refused, 1ms, "down"), 2));
}

// A Retry-After pauses the cluster as long as the node asks, at most the
// longest pause; a later, shorter one does not shorten it.
TEST_F(LimitTest, RetryAfterPauses) {
  LimitSettings s = settings();
  s.longestPause = 30s;
  AdaptiveLimit l(s, now);
  EXPECT_EQ(l.PausedUntil(), now);
  AttemptSample a = attempt(AttemptSignal::Overloaded, 1ms);
  a.retryAfter = 2s;
  auto cut = l.Observe(a, 4);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->pause, 2s);
  EXPECT_EQ(l.PausedUntil(), a.end + 2s);
  AttemptSample b = attempt(AttemptSignal::TooMany, 1ms);
  b.retryAfter = 1h;
  l.Observe(b, 4);
  EXPECT_EQ(l.PausedUntil(), b.end + 30s);
  AttemptSample c = attempt(AttemptSignal::Overloaded, 1ms);
  c.retryAfter = 1s;
  l.Observe(c, 4);
  EXPECT_EQ(l.PausedUntil(), b.end + 30s);
}

// A client's attempts map to signals by status and by why no reply came.
TEST(SampleOf, SignalsFromAttempts) {
  using drovelkit::AttemptOutcome;
  const struct {
    AttemptOutcome outcome;
    int status;
    std::string_view failure;
    AttemptSignal want;
  } cases[] = {
      {AttemptOutcome::Success, 200, "", AttemptSignal::Success},
      {AttemptOutcome::ErrorStatus, 503, "", AttemptSignal::Overloaded},
      {AttemptOutcome::ErrorStatus, 429, "", AttemptSignal::TooMany},
      {AttemptOutcome::ErrorStatus, 500, "", AttemptSignal::Other},
      {AttemptOutcome::ErrorStatus, 404, "", AttemptSignal::Other},
      {AttemptOutcome::TransportError, 0, "timeout", AttemptSignal::TimedOut},
      {AttemptOutcome::TransportError, 0, "connect", AttemptSignal::Refused},
      {AttemptOutcome::TransportError, 0, "stopped", AttemptSignal::Other},
      {AttemptOutcome::TransportError, 0, "", AttemptSignal::Other},
  };
  const LimitClock::time_point end{1h};
  for (const auto& c : cases) {
    drovelkit::Attempt a{.outcome = c.outcome, .duration = 3ms, .bytesSent = 10, .bytesReceived = 20};
    a.status = c.status;
    a.failure = c.failure;
    const AttemptSample s = SampleOf(a, end);
    EXPECT_EQ(s.signal, c.want) << c.status << " " << c.failure;
    EXPECT_EQ(s.bytes, 30);
    EXPECT_EQ(s.end - s.start, 3ms);
  }
}

// The tighter cluster's limit governs admission; growth lets more in, and
// a cut reaches the listener.
TEST(ConcurrencyLimiter, TighterLimitGovernsAdmission) {
  LimitClock::time_point now{};
  LimitSettings s;
  s.initial = 2;
  s.ceiling = 4;
  ConcurrencyLimiter limiter({"source", "dest"}, s, [&] { return now; });
  std::vector<std::string> heard;
  limiter.SetListener([&](std::string_view cluster, const LimitChange& c) {
    heard.push_back(fmt::format("{} {}->{} {}", cluster, c.from, c.to, LimitReasonLabel(c.reason)));
  });
  const size_t source = limiter.Find("source").value();
  const size_t dest = limiter.Find("dest").value();
  EXPECT_FALSE(limiter.Find("other"));

  auto ok = [&](size_t cluster) {
    AttemptSample a;
    a.start = now;
    now += 1ms;
    a.end = now;
    limiter.Observe(cluster, a);
  };
  EXPECT_TRUE(limiter.TryEnter());
  EXPECT_TRUE(limiter.TryEnter());
  EXPECT_FALSE(limiter.TryEnter());
  EXPECT_EQ(limiter.InFlight(), 2);
  ok(source);
  ok(source);
  EXPECT_FALSE(limiter.TryEnter());  // the source may take 3; the destination still 2
  ok(dest);
  ok(dest);
  EXPECT_EQ(limiter.Limit(), 3);
  EXPECT_TRUE(limiter.Enter(nullptr));

  AttemptSample refused;
  refused.signal = AttemptSignal::Overloaded;
  refused.start = now;
  refused.end = now + 1ms;
  limiter.Observe(dest, refused);
  EXPECT_EQ(limiter.Limit(), 1);
  limiter.Leave();
  limiter.Leave();
  EXPECT_FALSE(limiter.TryEnter());
  limiter.Leave();
  EXPECT_TRUE(limiter.TryEnter());
  EXPECT_FALSE(limiter.Enter([] { return true; }));

  const auto views = limiter.Views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].limit, 3);
  EXPECT_EQ(views[0].reason, LimitReason::Grew);
  EXPECT_EQ(views[1].limit, 1);
  EXPECT_EQ(views[1].reason, LimitReason::Overloaded);
  EXPECT_EQ(heard, (std::vector<std::string>{"source 2->3 grew", "dest 2->3 grew", "dest 3->1 503"}));
  EXPECT_EQ(limiter.Summary(), "limit 1 (source 3 grew, dest 1 503)");
  EXPECT_EQ(limiter.Json(), R"({"limit":1,"clusters":[{"cluster":"source","limit":3,"reason":"grew","cuts":0},)"
                            R"({"cluster":"dest","limit":1,"reason":"503","cuts":1}]})");
}

// Each cut says what was cut, to what, and why.
TEST(CutWarning, SaysWhatAndWhy) {
  EXPECT_EQ(CutWarning("source", {16, 8, LimitReason::Overloaded, 1500ms}),
            "WARNING: source limit cut from 16 to 8 metrics in flight: a node answered 503 (too busy), pausing its "
            "requests for 1.5s\n");
  EXPECT_EQ(CutWarning("dest", {5, 2, LimitReason::TimedOut}),
            "WARNING: dest limit cut from 5 to 2 metrics in flight: a request timed out\n");
}

}  // namespace
}  // namespace engine
