/*
 * Tests the retry loops without real waiting. The fixture swaps the sleep function for one that
 * records each requested pause, so a test can compare the pauses, the calls made and the printed
 * text. The cases go from the plain loop with a fixed delay, through growing and bounded pauses,
 * to the read and write loops that take their settings from a run and count failures there.
 */
#include "engine/retry.h"

#include "drovelkit/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace engine {
namespace {

using namespace std::chrono_literals;

class RetryTest : public ::testing::Test {
 protected:
  // The hook is global and captures this, so TearDown has to take it out before the fixture is
  // destroyed.
  void SetUp() override {
    setSleepFunc([this](std::chrono::nanoseconds d) { pauses.push_back(d); });
  }
  void TearDown() override { setSleepFunc(nullptr); }
  std::vector<std::chrono::nanoseconds> pauses;
};

TEST_F(RetryTest, AlwaysFailingPrintsEveryAttemptAndReturnsTheLastError) {
  int calls = 0;
  testing::internal::CaptureStdout();
  auto r = retry(3, 7, [&]() -> base::Result<> { return base::Failf("attempt {} failed", ++calls); });
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attempt 3 failed");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(out, "attempt 1 failed, retrying..\nattempt 2 failed, retrying..\nattempt 3 failed, retrying..\n");
  // The loop also pauses after the last failure, hence three pauses for three attempts and not
  // two.
  EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(3, 7s));
}

TEST_F(RetryTest, SucceedsAfterOneFailure) {
  int calls = 0;
  testing::internal::CaptureStdout();
  auto r = retry(10, 3, [&]() -> base::Result<> {
    if (++calls == 1) return base::Failf("boom");
    return {};
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "boom, retrying..\n");
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 2);
}

TEST_F(RetryTest, ARequestNoNodeCanTakeIsNotRepeated) {
  int calls = 0;
  auto r = retry(10, 3, [&]() -> base::Result<> {
    ++calls;
    base::Error e("cannot send a request URL of 3000000 bytes");
    e.set_kind(std::string(drovelkit::kUnsendable));
    // The kind is set on the inner error, so the loop has to recognise it through the wrapping.
    return base::Fail(base::Error::Wrap("failed to read: ", e));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(pauses.empty());
}

// With no attempts the loop returns its initial result, which counts as success.
TEST_F(RetryTest, ZeroAttemptsNeverCalls) {
  int calls = 0;
  EXPECT_TRUE(retry(0, 1, [&]() -> base::Result<> {
    ++calls;
    return base::Failf("x");
  }));
  EXPECT_EQ(calls, 0);
}

TEST_F(RetryTest, BackoffGrowsEachPauseUpToTheBound) {
  // Factor 1 keeps the pauses constant; above 1 each grows, cut at maxWait.
  const struct {
    double backoff;
    std::chrono::nanoseconds maxWait;
    std::vector<std::chrono::nanoseconds> want;
  } cases[] = {
      {1.0, 0s, {2s, 2s, 2s, 2s}}, {2.0, 0s, {2s, 4s, 8s, 16s}}, {1.5, 0s, {2s, 3s, 4500ms, 6750ms}},
      {2.0, 5s, {2s, 4s, 5s, 5s}}, {1.0, 1s, {1s, 1s, 1s, 1s}},
  };
  // For a first pause of 2 s and factor 2, the pauses are 2, 4, 8 and 16 s; a bound of 5 s turns
  // the last two into 5 s. A bound of 1 s cuts even the first pause.
  for (const auto& c : cases) {
    pauses.clear();
    std::atomic<int64_t> failures{0};
    testing::internal::CaptureStdout();
    auto r = retry(
        RetryClass{4, 2s}, c.backoff, c.maxWait, [&] { ++failures; },
        [&]() -> base::Result<> { return base::Failf("no"); });
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(pauses, c.want) << c.backoff << " " << c.maxWait.count();
    EXPECT_EQ(failures.load(), 4);
  }
  // A huge factor over many tries stays bounded instead of overflowing.
  EXPECT_EQ(retryPause(RetryClass{1000, 10s}, 100.0, 0s, 999),
            std::chrono::nanoseconds(int64_t{9'000'000'000'000'000'000}));
  // From 10 s, or 1e10 ns, a factor of 100 passes the cap of 9e18 ns at the fifth step. The bound
  // is applied after that cap, so an hour wins.
  EXPECT_EQ(retryPause(RetryClass{1000, 10s}, 100.0, 1h, 999), 1h);
}

TEST_F(RetryTest, ReadAndWriteLoopsUseTheRunsSettings) {
  // The defaults are the historic ones: reads 10 x 3 s, writes 25 x 10 s.
  RunRecord run;
  int calls = 0;
  auto fail = [&]() -> base::Result<> {
    ++calls;
    return base::Failf("no");
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(retryRead(run, fail));
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(10, 3s));
  calls = 0;
  pauses.clear();
  EXPECT_FALSE(retryWrite(run, fail));
  EXPECT_EQ(calls, 25);
  // The run's counter is not reset between the loops as calls is, so it holds 10 + 25 failures.
  EXPECT_EQ(run.counters->totalRetryCount.load(), 35);
  EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(25, 10s));

  // Another run's settings and counters are its own.
  RunRecord other;
  other.retries.read = {2, 1s};
  other.retries.write = {3, 5s};
  other.retries.backoff = 3;
  calls = 0;
  pauses.clear();
  EXPECT_FALSE(retryRead(other, fail));
  // The factor of 3 applies to each class's own first pause: 1 and 3 s for reads, then 5, 15 and
  // 45 s for writes.
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1s, 3s}));
  pauses.clear();
  EXPECT_FALSE(retryWrite(other, fail));
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{5s, 15s, 45s}));
  testing::internal::GetCapturedStdout();
  // Two failed reads and three failed writes, with the first run's count left at 35.
  EXPECT_EQ(other.counters->totalRetryCount.load(), 5);
  EXPECT_EQ(run.counters->totalRetryCount.load(), 35);
}

}  // namespace
}  // namespace engine
