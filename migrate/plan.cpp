/*
 * Prepares what a run works from: the two connections, the rollups both sides share, and the range
 * of metrics this process takes. planConnect comes first, because the other steps use its
 * connections and planMetrics its timestamps. Settings come from the shared opts, whose required
 * values must be set by then, as they are dereferenced unchecked.
 */
#include "migrate/plan.h"

#include <fmt/format.h>

#include "base/output.h"
#include "drovelkit/rate_limit.h"
#include "migrate/opts.h"
#include "migrate/share.h"

namespace migrate {

// Names that occur once, or that are not counted, stay plain; a name counted twice or more is
// bracketed with its UUID to tell the metrics apart.
std::string plan::displayName(const drovelkit::FindTagsItem& metric) const {
  auto count = nameCounts.find(metric.MetricName);
  if (count != nameCounts.end() && count->second > 1) return bracketedName(metric.UUID, metric.MetricName);
  return metric.MetricName;
}

namespace {

// The connection error as the run reports it.
base::Error connectError(std::string_view which, const std::string& host, const base::Error& err) {
  if (err.kind() == kBadTimeout) return err;
  return base::Error(fmt::format("failed to connect to {} {}\n{}", which, host, err.message()));
}

}  // namespace

base::Result<plan> planConnect() {
  plan p;
  connectSettings sourceSettings{.timeoutNs = opts.Timeout, .maxReplySize = opts.MaxReplySize};
  sourceSettings.tls = {opts.SourceCAFile, opts.SourceCertFile, opts.SourceKeyFile};
  // The timeout and reply limit carry over; the TLS files are then replaced with the destination's
  // own.
  connectSettings destSettings = sourceSettings;
  destSettings.tls = {opts.DestCAFile, opts.DestCertFile, opts.DestKeyFile};
  // Only the destination is written to: reads send no bodies.
  if (opts.MaxWriteRate > 0) destSettings.bodyLimiter = std::make_shared<drovelkit::RateLimiter>(opts.MaxWriteRate);
  auto source = connect(opts.Source, sourceSettings);
  if (!source) return base::Fail(connectError("source", opts.Source, source.error()));
  auto dest = connect(opts.Dest, destSettings);
  if (!dest) return base::Fail(connectError("dest", opts.Dest, dest.error()));
  p.source = std::move(*source);
  p.dest = std::move(*dest);
  p.sourceName = opts.Source;
  p.destName = opts.Dest;
  p.sourceAccount = opts.SourceAccount;
  p.destAccount = *opts.DestAccount;
  // Borrowed pointers into connections the plan owns, so they must be taken after the moves above
  // and not outlive the plan.
  p.run.source = p.source.get();
  p.run.dest = p.dest.get();
  p.run.destAccount = writtenAccount(*opts.DestAccount);
  p.run.startTimestamp = *opts.StartTimestamp;
  p.run.endTimestamp = *opts.EndTimestamp;
  p.run.dryRun = opts.DryRun;
  p.run.retries = opts.Retries;
  return p;
}

// Fails only if the accounts match and the destination node is in the source's topology. An empty
// destination identity cannot be compared and passes.
base::Result<> planCheckDistinct(const plan& p) {
  if (p.sourceAccount != p.destAccount) return {};
  const std::string& destID = p.dest->nodeState().Identity;
  if (destID.empty()) return {};
  for (const std::string& id : p.source->topologyNodeIDs()) {
    if (id == destID) return base::Failf("source and destination are the same account of the same cluster");
  }
  return {};
}

bool planReportMissingReplicas(const plan& p) {
  auto missing = p.dest->missingReplicas();
  for (const auto& [url, count] : missing) {
    base::WriteStdout(fmt::format(
        "WARNING: rollups of {} metrics not written to {} (down at start); migrate them again when it is back\n",
        count, url));
  }
  return !missing.empty();
}

void planRollups(plan& p) {
  const drovelkit::NodeState& src = p.source->nodeState();
  const drovelkit::NodeState& dst = p.dest->nodeState();
  p.numRollups = intersectRollups(src.NNT.RollupList, dst.NNT.RollupList);
  p.histRollups = intersectRollups(src.Histogram.RollupList, dst.Histogram.RollupList);
  // A source whose state has no NNTBS section is read as NNT instead.
  p.nntSource = !src.NNTBS.has_value();
}

base::Result<> planMetrics(plan& p, bool reportSkip) {
  metricListing how;
  how.locatorsFile = opts.MetricLocators;
  how.sourceName = opts.Source;
  how.account = opts.SourceAccount;
  how.startTimestamp = p.run.startTimestamp;
  how.endTimestamp = p.run.endTimestamp;
  auto metrics = p.source->findAllMetrics(how);
  if (!metrics) return base::Fail(std::move(metrics.error()));
  p.metrics = std::move(*metrics);

  Share share = computeShare(static_cast<int64_t>(p.metrics.size()), *opts.ProcessCount, *opts.ProcessNum);
  p.startMetric = share.start;
  p.endMetric = share.end;
  // Counts the whole list, not just this share, so a name repeated in another share is still
  // bracketed.
  p.nameCounts = countNames(p.metrics);
  if (!opts.StartMetric.empty()) {
    auto found = findStartMetric(p.metrics, opts.StartMetric);
    if (!found) return base::Failf("start metric not found: {}", opts.StartMetric);
    if (reportSkip) base::WriteStdout(fmt::format("  skipping first {} metrics\n", *found - p.startMetric));
    p.startMetric = *found;
  }
  if (opts.NumMetrics) {
    // With a share of 100 to 200 and the start metric at 130, 70 metrics remain: asking for 50
    // sets the end to 180, asking for 71 fails.
    if (*opts.NumMetrics < 1 || *opts.NumMetrics > p.endMetric - p.startMetric) {
      return base::Failf("invalid number of metrics requested: {}", *opts.NumMetrics);
    }
    p.endMetric = p.startMetric + *opts.NumMetrics;
  }
  return {};
}

}  // namespace migrate
