// What one run copies from where to where, decided once by the plan and handed
// down to every flow, so nothing below the plan reads the command line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace engine {

class clusterContext;
class ConcurrencyLimiter;
class RunMetrics;

// How often one class of request loop (reads, or writes and rebuilds) tries
// again and how long it pauses in between.
struct RetryClass {
  int attempts = 0;
  std::chrono::nanoseconds wait{0};
};

// The retry loops' settings. The defaults are the tool's historic fixed
// values: reads 10 tries 3 s apart, writes 25 tries 10 s apart.
struct RetrySettings {
  RetryClass read{10, std::chrono::seconds(3)};
  RetryClass write{25, std::chrono::seconds(10)};
  // Each pause is the previous one times backoff (1: constant pauses) ...
  double backoff = 1.0;
  // ... and never longer than maxWait (0: no bound).
  std::chrono::nanoseconds maxWait{0};
};

// Account IDs are written in their low 32 bits.
inline int32_t writtenAccount(int64_t account) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(account) & 0xFFFFFFFFu));
}

// What a run has counted so far. Every task of the run adds to it, atomically;
// the progress line and the summary read it.
struct RunCounters {
  // Bytes built for the destination (the process-wide byte total of the
  // summary line, kept by the run).
  std::atomic<int64_t> totalByteCount{0};
  // Bytes the destination took: a rollup buffer once for every owner it
  // was written to (what the write rate limit counts; the live rate shows it).
  std::atomic<int64_t> sentByteCount{0};
  // Failed tries of the read and write loops.
  std::atomic<int64_t> totalRetryCount{0};
};

struct RunRecord {
  clusterContext* source = nullptr;
  clusterContext* dest = nullptr;
  // The account every written record carries (the destination account as
  // writtenAccount gives it).
  int32_t destAccount = 0;
  // The time window of the listing and of the raw reads, in seconds.
  int64_t startTimestamp = 1;
  int64_t endTimestamp = 0;
  // A catch-up pass copies only what lies at or after this second: raw
  // samples are read from it, text records and rollup blocks that end before
  // it are left out, and only metrics active since then are listed. 0: a
  // bulk pass, which copies everything.
  int64_t copyFrom = 0;
  // Read and convert everything, write nothing.
  bool dryRun = false;
  // Attempts and pauses of every read and write loop of the run.
  RetrySettings retries;
  // The run's counters; copies of the record count into the same ones.
  std::shared_ptr<RunCounters> counters = std::make_shared<RunCounters>();
  // The run's Prometheus metrics; none when they are neither served nor pushed.
  std::shared_ptr<RunMetrics> metrics;
  // With --concurrency auto, the limits that admit metrics; none otherwise.
  std::shared_ptr<ConcurrencyLimiter> limiter;
};

}  // namespace engine
