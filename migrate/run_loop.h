// What the driver's metric loop offers to code beside it: a call after each
// metric's output, in list order, and a flag that stops the loop from taking
// further metrics.
#pragma once

#include <atomic>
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

// Called on the driver's thread right after a metric's block has been
// printed, for every completed metric in list order (also with
// --concurrency 1). A metric that failed is never reported. nullptr: none.
using metricDoneHook = std::function<void(const metricDone&)>;
void setMetricDoneHook(metricDoneHook hook);

// Once set, no further metric is taken; metrics in flight finish, their
// blocks are printed in order and the loop ends, the driver then printing its
// summary as usual. Safe to set from a signal handler.
extern std::atomic<bool> stopTakingMetrics;

// For the driver: calls the hook, if any.
void reportMetricDone(const metricDone& done);

// Called from the thread that takes a metric, when it starts on it, with its
// display name (several threads at once with --concurrency). nullptr: none.
using metricStartHook = std::function<void(const std::string& display)>;
void setMetricStartHook(metricStartHook hook);
void reportMetricStarted(const std::string& display);

}  // namespace migrate
