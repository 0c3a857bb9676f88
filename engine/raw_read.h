// Raw numeric histories as a source holds them, read under the run's read
// loop.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "drovelkit/raw.h"
#include "drovelkit/tags.h"
#include "engine/cluster_context.h"
#include "engine/run.h"

namespace engine {

// The metric's whole raw history up to the run's end timestamp from one owner
// of `cluster`, a new random pick at every attempt of the run's read loop;
// none when the cluster says it has no raw data.
base::Result<std::optional<std::vector<drovelkit::RawNumericValue>>> readRawNumericMetricAll(
    const RunRecord& run, const clusterContext& cluster, const drovelkit::FindTagsItem& metric);

}  // namespace engine
