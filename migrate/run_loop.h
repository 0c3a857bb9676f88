// What the metric loop of a run tells whoever follows it: a metric taken by a
// worker, and each completed metric, in list order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace migrate {

enum class metricOutcome {
  migrated,  // numeric and/or text data copied
  skipped,   // neither numeric nor text: nothing to copy
  noData,    // numeric and/or text, but the source held nothing to copy
};

struct metricDone {
  int64_t index = 0;  // position in the whole sorted metric list
  metricOutcome outcome = metricOutcome::migrated;
  int64_t bytes = 0;  // bytes built for the destination for this metric
};

// The run's listeners, set by its driver before the loop starts. Either may
// be empty.
struct runHooks {
  // From the thread that takes a metric, when it starts on it, with its
  // display name (several threads at once with --concurrency).
  std::function<void(const std::string& display)> started;
  // On the driver's thread right after a metric's block has been printed, for
  // every completed metric in list order (also with --concurrency 1). A
  // metric that failed is never reported.
  std::function<void(const metricDone&)> done;
};

}  // namespace migrate
