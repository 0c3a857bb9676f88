// The live status line of a long run, on standard error only: redrawn in place
// at most twice a second on a terminal, or written as a plain line every ten
// seconds into a log, and replaced by a final stats line at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/run_loop.h"

namespace engine {

// A snapshot of the figures one line shows.
struct ProgressFigures {
  std::string noun = "migrated";  // or "verified"
  int64_t done = 0;               // of the share, the ones done before this run included
  int64_t doneBefore = 0;         // done by earlier runs (a resumed share): not in the rates
  int64_t total = 0;
  int64_t migrated = 0;
  int64_t skipped = 0;  // histogram-only: nothing this tool copies
  int64_t noData = 0;   // nothing in the time window
  int64_t retries = 0;
  std::optional<int64_t> bytes;  // unset when the run moves no bytes of its own
  std::chrono::nanoseconds elapsed{0};
  std::string inFlight;  // the metric being worked on, when one is
  int64_t inFlightCount = 0;
  std::string limits;  // --concurrency auto: the limits and why they last changed
};

// "12/100 12.0% | 3.4 metrics/s | 1.2 MB/s | 3.5s elapsed | ETA 26s | 0 retries | <metric>"
std::string formatStatusLine(const ProgressFigures& f);
// "done: 10 migrated, 1 skipped (histogram-only), 2 without data, 0 retries, 1.2 MB in 3.5s (3.4 metrics/s, 340.0
// kB/s)"
std::string formatFinalLine(const ProgressFigures& f);

class ProgressReporter {
 public:
  enum class Mode { off, terminal, plain };

  // Off unless asked for, or unless fd is a terminal and it was not turned off.
  static Mode chooseMode(std::optional<bool> flag, int fd);

  // Lines go to fd. bytes and retries are read when drawing (either may be
  // null). The periods are the redraw intervals of each mode.
  ProgressReporter(Mode m, int fd, int64_t total, const std::atomic<int64_t>* bytes,
                   const std::atomic<int64_t>* retries,
                   std::chrono::milliseconds terminalPeriod = std::chrono::milliseconds(500),
                   std::chrono::milliseconds plainPeriod = std::chrono::seconds(10));
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void setNoun(std::string noun);
  // What the limits of --concurrency auto are now, asked when drawing.
  void setLimits(std::function<std::string()> limits);
  // Metrics of the share an earlier run completed.
  void setDoneBefore(int64_t n);
  void metricStarted(const std::string& name);
  void MetricDone(MetricOutcome outcome);
  // Stops redrawing and writes the final line (once; later calls do nothing).
  void finish();

  ProgressFigures snapshot() const;

 private:
  void loop();
  void writeLine(const std::string& text, bool final);

  Mode mode_;
  int fd_;
  const std::atomic<int64_t>* bytes_;
  const std::atomic<int64_t>* retries_;
  std::function<std::string()> limits_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ProgressFigures figures_;
  bool stopping_ = false;
  bool finished_ = false;
  bool drawn_ = false;
  std::thread thread_;
};

}  // namespace engine
