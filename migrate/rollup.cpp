/*
 * Copies a metric's rollups with one task per period, each starting a write task per owner, and
 * then asks one owner to rebuild the activity data. The tasks share two atomic flags: hasRollup
 * says that some period had data, and stopped says that a write was cut short, which prevents the
 * rebuild. Inside the tasks, errors other than a stop end the process; after them, errors return
 * to the caller.
 */
#include "migrate/rollup.h"

#include <atomic>
#include <chrono>

#include "base/output.h"
#include "base/random.h"
#include "base/task_group.h"
#include "drovelkit/activity.h"
#include "drovelkit/rate_limit.h"
#include "engine/cluster_context.h"
#include "engine/format.h"
#include "engine/metrics.h"
#include "engine/retry.h"
#include "engine/rollup_read.h"
#include "migrate/fatal.h"
#include "migrate/nntbs.h"

namespace migrate {

using engine::byteCountSI;
using engine::clusterContext;
using engine::elapsedSince;
using engine::MetricTally;
using engine::RunRecord;

base::Result<int64_t> migrateMetricNNTBS(const RunRecord& run, bool nntSource, const std::vector<uint64_t>& numRollups,
                                         const drovelkit::FindTagsItem& metric, MetricTally& tally) {
  const auto start = std::chrono::steady_clock::now();
  const clusterContext& source = *run.source;
  const clusterContext& dest = *run.dest;
  std::atomic<bool> hasRollup{false};
  // A write ended because the run is stopping: the metric is left undone.
  std::atomic<bool> stopped{false};
  const char* noDataLabel = nntSource ? "nnt" : "nntbs";
  const char* dataLabel = nntSource ? "nnt -> nntbs" : "nntbs";

  // The period and write tasks are entry points of their own: a failure there
  // ends the process with the error's own text.
  auto periodTask = [&](uint64_t rollup) {
    // The NNT read is given the destination account, while the NNTBS read is not; that is why only
    // the latter has its account rewritten below.
    auto data = nntSource ? engine::readNNTMetric(run, source, rollup, metric, run.destAccount)
                          : engine::readNNTBSMetric(run, source, rollup, metric);
    if (!data) fatalError(data.error());
    // An NNT source's conversion keeps only the blocks from the cut already.
    if (data->has_value() && run.copyFrom > 0 && !nntSource) {
      auto kept = engine::keepBlocksFrom(**data, static_cast<uint64_t>(run.copyFrom));
      if (!kept) fatalf("{}", kept.error().message());
      // Nothing is left after the cut, so the period is treated like one that had no data.
      if (!*kept) data->reset();
    }
    if (!data->has_value()) {
      if (run.copyFrom > 0) {
        base::WriteStdout(fmt::format("  no {} {}s data since {}\n", noDataLabel, rollup, run.copyFrom));
      } else {
        base::WriteStdout(fmt::format("  no {} {}s data present\n", noDataLabel, rollup));
      }
      return;
    }
    // A source's own buffer names the source's account, under which the
    // destination would file the metric.
    if (!nntSource) {
      if (auto a = setNNTMergeAccount(**data, run.destAccount); !a) fatalf("{}", a.error().message());
    }
    // A view into data's own buffer: take it after the cut and the account change, and keep data
    // alive until the writes end.
    const std::string_view buffer = (*data)->view();
    hasRollup.store(true);
    // Looked up in a dry run too, so a failing lookup shows there as well.
    auto owners = dest.LocateMetric(metric.UUID, metric.MetricName);
    if (!owners) fatalf("{}", owners.error().message());
    if (!run.dryRun) {
      base::TaskGroup::ForEach(owners->size(), [&](size_t i) {
        auto w = writeNNTBSMetric(run, dest, (*owners)[i], buffer);
        if (w) return;
        // A stop is the one write error that does not end the process; it is noted and reported
        // after all periods.
        if (!w.error().Is(drovelkit::kStopped)) fatalError(w.error());
        stopped.store(true);
      });
      // Skips the progress line and the tally. The flag is shared, so a stop in another period can
      // also cause this return.
      if (stopped.load()) return;
    }
    auto [first, last] = engine::readNNTMergeTimeRange(**data);
    base::WriteStdout(fmt::format("  {} {}s {} -> {} in {} [{}]\n", dataLabel, rollup, first, last, elapsedSince(start),
                                  byteCountSI(static_cast<int64_t>(buffer.size()))));
    engine::countCopied(run, tally,
                        {.kind = "rollup",
                         .period = rollup,
                         .samples = engine::countNNTMergeValues(**data),
                         .bytes = static_cast<int64_t>(buffer.size()),
                         .owners = run.dryRun ? 0 : static_cast<int64_t>(owners->size())});
  };

  base::TaskGroup::ForEach(numRollups.size(), [&](size_t i) { periodTask(numRollups[i]); });
  // Tested before hasRollup and the dry run, so a stopped metric is never returned as a success.
  if (stopped.load()) {
    base::Error err("stopped while rollups waited for the write rate limit");
    return base::Fail(std::move(err.set_kind(std::string(drovelkit::kStopped))));
  }

  if (!hasRollup.load() || run.dryRun) return 0;
  // Owners that take no request in this run get neither the rollups nor the
  // rebuild: count the metric against each of them.
  const int64_t missed = dest.noteMissingOwners(metric.UUID, metric.MetricName);
  if (missed > 0 && run.metrics) run.metrics->missingReplicas(missed);
  auto owners = dest.LocateMetric(metric.UUID, metric.MetricName);
  if (!owners) return base::Fail(owners.error());
  auto rebuilt = engine::retryWrite(run, [&]() -> base::Result<> {
    // Picked inside the retried function, so another attempt may go to a different owner.
    const drovelkit::NodePtr& node = (*owners)[base::RandomIndex(owners->size())];
    auto reply = dest.client()->RebuildActivityContext(
        drovelkit::Context::Background(), node, {drovelkit::RebuildActivityRequest{metric.UUID, metric.MetricName}});
    if (!reply) return base::Fail(reply.error());
    // A reply alone is not success: one that does not confirm the metric becomes an error, just
    // like a failed request.
    if (!confirmsOne(*reply)) {
      return base::Failf("failed to rebuild activity tracking data for metric {}: {}", metric.MetricName,
                         formatPut(*reply));
    }
    return {};
  });
  if (!rebuilt) return base::Fail(rebuilt.error());
  // A count above 0 is still a success; the caller learns from it that some owners were left out.
  return missed;
}

}  // namespace migrate
