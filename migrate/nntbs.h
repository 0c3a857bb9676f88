// Numeric rollups: every common rollup period of a metric copied at once, one
// task per period and one write task per destination owner, then the
// destination rebuilds the metric's activity data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "drovelkit/client.h"
#include "drovelkit/tags.h"

namespace migrate {

class clusterContext;

base::Result<> migrateMetricNNTBS(clusterContext& source, bool nntSource, clusterContext& dest,
                                  const std::vector<uint64_t>& numRollups, const drovelkit::FindTagsItem& metric);

// The source's rollup merge buffer for the metric at one period, checked to be
// a well-formed buffer; none when the source has no such data.
base::Result<std::optional<std::string>> readNNTBSMetric(clusterContext& source, uint64_t rollup,
                                                         const drovelkit::FindTagsItem& metric);

// The same read from `node` alone (no other node answers for it): what that
// owner itself holds.
base::Result<std::optional<std::string>> readNNTBSMetricFrom(clusterContext& cluster, const drovelkit::NodePtr& node,
                                                             uint64_t rollup, const drovelkit::FindTagsItem& metric);

// The same read from a source that keeps NNT files: the metric's file at the
// period, fetched from an owner, converted to NNTBS blocks and encoded.
base::Result<std::optional<std::string>> readNNTMetric(clusterContext& source, uint64_t rollup,
                                                       const drovelkit::FindTagsItem& metric);

// Writes one buffer to one destination node, to that node alone (25 attempts,
// 10 s apart).
base::Result<> writeNNTBSMetric(clusterContext& dest, const drovelkit::NodePtr& destNode, std::string_view data);

// The time range a verified buffer covers: the epoch of the first NNT and the
// apocalypse of the last NNT of the first op; (0, 0) when there is none.
std::pair<uint64_t, uint64_t> readNNTMergeTimeRange(std::string_view data);

// Checks that data is a complete rollup merge buffer ("VENN") that can be
// read safely.
base::Result<> verifyNNTMerge(std::string_view data);

}  // namespace migrate
