// The retry loops around cluster requests: every read and write loop of both
// programs, with the pause between tries and the kinds of their final errors.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "engine/run.h"

namespace engine {

// The pause used between retries. Tests replace it to keep the suite fast;
// pass nullptr to restore the real sleep.
using SleepFunc = std::function<void(std::chrono::nanoseconds)>;
void setSleepFunc(SleepFunc fn);
void sleepFor(std::chrono::nanoseconds d);

// Calls fn up to num times until it succeeds. After each failed call it pauses
// for delaySeconds and prints "<error>, retrying.." (straight to standard
// output, also under an output capture, so a metric that retries shows it at
// once). Returns the last error
// after num failures; with num <= 0, fn is never called and nothing fails.
base::Result<> retry(int num, int delaySeconds, const std::function<base::Result<>()>& fn);

// The same loop with a class's attempts and first pause: pause k (from 0) is
// wait * backoff^k, bounded by maxWait when that is above zero. `failed`,
// when given, is called for each failed try that pauses.
base::Result<> retry(const RetryClass& cls, double backoff, std::chrono::nanoseconds maxWait,
                     const std::function<void()>& failed, const std::function<base::Result<>()>& fn);

// The pause before try k+1 (k from 0) under these settings.
std::chrono::nanoseconds retryPause(const RetryClass& cls, double backoff, std::chrono::nanoseconds maxWait, int k);

// The kinds of the errors the run's read and write loops end with once every
// attempt failed.
inline constexpr std::string_view kReadsExhausted = "read attempts exhausted";
inline constexpr std::string_view kWritesExhausted = "write attempts exhausted";

// The run's read and write loops: its retry settings for the class, each
// failed try counted in the run's counters. Every read and write loop of both
// programs goes through one of them.
base::Result<> retryRead(const RunRecord& run, const std::function<base::Result<>()>& fn);
base::Result<> retryWrite(const RunRecord& run, const std::function<base::Result<>()>& fn);

}  // namespace engine
