// The rollup flow: every common rollup period of a metric copied at once, one
// task per period and one write task per destination owner, then the
// destination rebuilds the metric's activity data.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "drovelkit/tags.h"
#include "engine/run.h"
#include "engine/tally.h"

namespace migrate {

// Copies the metric's rollups at every period of numRollups from the run's
// source to its destination. A failure inside a period or write task ends the
// process with the error's own text; the returned error is that of the
// destination's owner lookup before the rebuild, or of the rebuild.
// Returns how many of the metric's owners did not get its rollups (nodes
// that take no request in this run). Each period written goes into `tally`
// as a "rollup" kind, from the period's own task.
base::Result<int64_t> migrateMetricNNTBS(const engine::RunRecord& run, bool nntSource,
                                         const std::vector<uint64_t>& numRollups, const drovelkit::FindTagsItem& metric,
                                         engine::MetricTally& tally);

}  // namespace migrate
