/*
 * Reads a metric's raw values from one of the nodes that LocateMetric returns, inside the run's
 * read loop. The nodes are looked up once, before the loop, so a failed lookup is returned without
 * a retry.
 */
#include "engine/raw_read.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/random.h"
#include "drovelkit/escape.h"
#include "drovelkit/series.h"
#include "engine/retry.h"

namespace engine {

base::Result<std::optional<std::vector<drovelkit::RawNumericValue>>> readRawNumericMetricAll(
    const RunRecord& run, const clusterContext& cluster, const drovelkit::FindTagsItem& metric) {
  auto nodes = cluster.LocateMetric(metric.UUID, metric.MetricName);
  if (!nodes) return base::Fail(nodes.error());
  // A catch-up pass reads only the samples from its cut on.
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(std::max<int64_t>(run.copyFrom, 1)));
  const auto end = std::chrono::system_clock::time_point(std::chrono::seconds(run.endTimestamp));
  const std::string escaped = drovelkit::PathEscape(metric.MetricName);

  std::optional<std::vector<drovelkit::RawNumericValue>> result;
  auto r = retryRead(run, [&]() -> base::Result<> {
    // Picked inside the lambda so that a retry can land on another owner.
    const drovelkit::NodePtr& node = (*nodes)[base::RandomIndex(nodes->size())];
    auto got = cluster.client()->ReadRawNumericValuesContext(drovelkit::Context::Background(), start, end, metric.UUID,
                                                             escaped, {node});
    if (!got) {
      result.reset();
      // No data is an answer, not a failure: the attempt succeeds with result unset, which ends as
      // none. Other errors go back to retryRead.
      if (drovelkit::IsNoData(got.error(), drovelkit::SeriesRead::Raw)) return {};
      return base::Fail(got.error());
    }
    result = std::move(*got);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return result;
}

}  // namespace engine
