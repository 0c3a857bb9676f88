// What the metric loop of a run tells whoever follows it: a metric taken by a
// worker, and each completed metric, in list order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/tally.h"

namespace engine {

enum class MetricOutcome {
  migrated,        // numeric and/or text data copied
  skipped,         // neither numeric nor text: nothing to copy
  noData,          // numeric and/or text, but the source held nothing to copy
  missingReplica,  // copied, but owners that take no request in this run did not get its rollups
};

struct MetricDone {
  int64_t index = 0;  // position in the whole sorted metric list
  MetricOutcome outcome = MetricOutcome::migrated;
  int64_t bytes = 0;                     // bytes built for the destination for this metric
  std::vector<CopiedKind> copied;        // the same bytes kind by kind (MetricTally::copied)
  std::chrono::nanoseconds duration{0};  // from taking the metric to its last write
  int64_t retries = -1;                  // retries while it was copied; -1: not known (several in flight)
};

// The metric a run ends on: its position, the error the run ends with, how
// long it ran.
struct MetricFailure {
  int64_t index = 0;
  std::string error;
  std::chrono::nanoseconds duration{0};
};

// The run's listeners, set by its driver before the loop starts. Any may be
// empty.
struct RunHooks {
  // From the thread that takes a metric, when it starts on it, with its
  // display name (several threads at once with --concurrency).
  std::function<void(const std::string& display)> started;
  // For every completed metric in list order, right after its block has been
  // printed (with several metrics in flight, under the lock the printing
  // holds): on the driver's thread, or on the thread that ends the run with
  // a fatal error inside a metric's tasks, for the completed blocks that path
  // prints. So whatever is printed is recorded once, and nothing after a
  // fatal error is. It must not end the run: the driver ends it with the
  // error afterwards. A metric that failed is never recorded.
  std::function<base::Result<>(const MetricDone&)> recorded;
  // On the driver's thread right after `recorded` (not for the blocks a
  // fatal path prints).
  std::function<void(const MetricDone&)> done;
  // Just before the run ends with a fatal error: on the driver's thread for
  // a metric that failed, or on whichever thread ends the run from inside a
  // metric's tasks, after the completed blocks are printed and recorded.
  // `failed` is the metric the error came from, when one is known (none when
  // the error came from the driver's own bookkeeping).
  std::function<void(const MetricFailure* failed)> ending;
};

}  // namespace engine
