// What the metric loop of a run tells whoever follows it: a metric taken by a
// worker, and each completed metric, in list order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace migrate {

enum class MetricOutcome {
  migrated,  // numeric and/or text data copied
  skipped,   // neither numeric nor text: nothing to copy
  noData,    // numeric and/or text, but the source held nothing to copy
  missingReplica,  // copied, but owners that take no request in this run did not get its rollups
};

struct MetricDone {
  int64_t index = 0;  // position in the whole sorted metric list
  MetricOutcome outcome = MetricOutcome::migrated;
  int64_t bytes = 0;  // bytes built for the destination for this metric
  std::chrono::nanoseconds duration{0};  // from taking the metric to its last write
  int64_t retries = -1;  // retries while it was copied; -1: not known (several in flight)
};

// The run's listeners, set by its driver before the loop starts. Either may
// be empty.
struct RunHooks {
  // From the thread that takes a metric, when it starts on it, with its
  // display name (several threads at once with --concurrency).
  std::function<void(const std::string& display)> started;
  // On the driver's thread right after a metric's block has been printed, for
  // every completed metric in list order (also with --concurrency 1). A
  // metric that failed is never reported.
  std::function<void(const MetricDone&)> done;
  // On the driver's thread for the metric that failed (its position, the
  // error the run ends with, how long it ran), just before the run ends.
  std::function<void(int64_t index, const std::string& error, std::chrono::nanoseconds duration)> failed;
  // On whichever thread ends the run with a fatal error inside a metric's
  // tasks, after the finished blocks are printed and before the process
  // ends.
  std::function<void()> ending;
};

}  // namespace migrate
