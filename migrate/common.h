// Helpers shared by the migration command: the fatal-error exit, the retry
// loop around cluster requests, the metric-type test and the run's byte count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "migrate/run.h"
#include "migrate/tally.h"

namespace migrate {

// Writes "ERROR: " and the formatted message plus a line end to standard error
// in one write, then ends the process with status 1. Only the first caller
// does so: a thread that reaches a fatal error after another one waits for
// the process to end, so one message is ever printed.
[[noreturn]] void fatalMessage(std::string_view message);

// Called by the first fatal error, on its thread, with its message before it
// is printed (the driver prints the output that is complete by then).
// nullptr: nothing. The hook must not end in a fatal error itself.
void setFatalHook(std::function<void(std::string_view message)> hook);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalMessage(fmt::format(f, std::forward<Args>(args)...));
}

// fatalf("%v", err), the error's kinds kept for the note.
[[noreturn]] void fatalError(const base::Error& err);

// What the first fatal error adds after its message, in the same write (how
// many tries failed, how to go on); given the error when it came through
// fatalError. Empty text or nullptr: nothing.
using FatalNote = std::function<std::string(const base::Error* err)>;
void setFatalNote(FatalNote note);

// Flushes standard output and ends the process with `status`.
[[noreturn]] void exitStatus(int status);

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

// True when one comma-separated piece of typeList equals metricType exactly.
bool hasMetricType(std::string_view typeList, std::string_view metricType);

template <typename Metric>
bool hasMetricType(const Metric& metric, std::string_view metricType) {
  return hasMetricType(std::string_view(metric.Type), metricType);
}
template <typename Metric>
bool hasNumericData(const Metric& metric) {
  return hasMetricType(metric, "numeric");
}
template <typename Metric>
bool hasHistogramData(const Metric& metric) {
  return hasMetricType(metric, "histogram");
}
template <typename Metric>
bool hasTextData(const Metric& metric) {
  return hasMetricType(metric, "text");
}

// Counts what a flow wrote of one kind of a metric: its bytes in the run's
// totalByteCount, the kind in the metric's tally, so the two always agree. A
// kind that built no bytes (it had no samples) is not listed.
void countCopied(const RunRecord& run, MetricTally& tally, const CopiedKind& copied);

// "999 B", "1.5 kB", "9.2 EB": decimal units.
std::string byteCountSI(int64_t b);

// The elapsed-time text of progress lines: d truncated towards zero to whole
// milliseconds, printed as "0s", "345ms", "1.5s", "2m0s", "26h3m7.004s".
std::string formatElapsed(std::chrono::nanoseconds d);

// Elapsed time since `start` on the steady clock, as formatElapsed prints it.
std::string elapsedSince(std::chrono::steady_clock::time_point start);

}  // namespace migrate
