#include "engine/plan.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/output.h"
#include "drovelkit/rate_limit.h"
#include "engine/format.h"
#include "engine/limiter.h"
#include "engine/metrics.h"

namespace engine {

std::string Plan::displayName(const drovelkit::FindTagsItem& metric) const {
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

// The limit of --max-write-rate. A write that must wait long for its turn
// says so once, since the run shows no progress then.
drovelkit::RateLimiterPtr writeLimiter(uint64_t rate) {
  auto limiter = std::make_shared<drovelkit::RateLimiter>(rate);
  limiter->SetLongWaitNotice(std::chrono::seconds(30), [rate](uint64_t bytes, drovelkit::RateLimiter::Duration wait) {
    base::WriteStderr(fmt::format(
        "WARNING: a write of {} takes about {} at --max-write-rate {}/s; the run shows no "
        "progress meanwhile\n",
        byteCountSI(static_cast<int64_t>(bytes)), formatElapsed(std::chrono::duration_cast<std::chrono::seconds>(wait)),
        byteCountSI(static_cast<int64_t>(rate))));
  });
  return limiter;
}

// TLS files are used only on an https:// cluster: given for another one they
// would be ignored without a word, so they are refused.
base::Result<> checkTLSFilesApply(std::string_view which, std::string_view flag, const std::string& url,
                                  const drovelkit::TLSFiles& tls) {
  std::string scheme = url.substr(0, url.find("://"));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return {};
  for (const auto& [option, path] : {std::pair{"ca-file", &tls.caFile}, std::pair{"cert-file", &tls.certFile},
                                     std::pair{"key-file", &tls.keyFile}}) {
    if (path->empty()) continue;
    return base::Failf("--{}-{} applies to an https:// {} only, and --{} {} is not one", flag, option, which, flag,
                       url);
  }
  return {};
}

// Under --concurrency auto: the limits of the clusters the run sends to (a
// dry run writes nothing, so the destination's would never grow), each told
// of every attempt to its cluster besides the metrics' observer. A cut says
// so on standard error; the gauges follow every change.
std::shared_ptr<ConcurrencyLimiter> adaptiveLimits(const Options& o, ConnectSettings& source, ConnectSettings& dest,
                                                   const std::shared_ptr<RunMetrics>& metrics) {
  if (!o.ConcurrencyAuto) return nullptr;
  LimitSettings settings;
  settings.ceiling = static_cast<int>(o.Concurrency.value_or(kDefaultMaxConcurrency));
  std::vector<std::string> clusters{"source"};
  if (!o.DryRun) clusters.push_back("dest");
  auto limiter = std::make_shared<ConcurrencyLimiter>(clusters, settings);
  limiter->SetListener([metrics](std::string_view cluster, const LimitChange& change) {
    const bool cut = change.to < change.from;
    if (cut) base::WriteStderr(CutWarning(cluster, change));
    if (metrics) metrics->concurrencyLimit(cluster, change.to, LimitReasonLabel(change.reason), cut);
  });
  if (metrics) {
    for (const ConcurrencyLimiter::View& v : limiter->Views()) {
      metrics->concurrencyLimit(v.cluster, v.limit, LimitReasonLabel(v.reason), false);
    }
  }
  for (size_t i = 0; i < clusters.size(); ++i) {
    ConnectSettings& s = i == 0 ? source : dest;
    s.observer = [limiter, i, also = std::move(s.observer)](const drovelkit::Attempt& a) {
      if (also) also(a);
      limiter->Observe(i, a);
    };
  }
  return limiter;
}

// Holds every request to a cluster back while one of its nodes asked for a
// pause (Retry-After); when the limiter is interrupted (the run stops) the
// wait ends, and the request fails as stopped.
void honourPauses(const std::shared_ptr<ConcurrencyLimiter>& limiter, std::string_view cluster,
                  const clusterContext& c) {
  const std::optional<size_t> i = limiter->Find(cluster);
  if (!i) return;
  c.client()->SetRequestHook([limiter, i = *i](std::unique_ptr<drovelkit::Request>&) -> base::Result<> {
    if (limiter->WaitWhilePaused(i)) return {};
    base::Error err("stopped while a node asked for a pause");
    err.set_kind(std::string(drovelkit::kStopped));
    return base::Fail(std::move(err));
  });
}

}  // namespace

base::Result<Plan> planConnect(const Options& o, std::shared_ptr<RunMetrics> metrics) {
  Plan p;
  ConnectSettings sourceSettings{.timeoutNs = o.Timeout, .maxReplySize = o.MaxReplySize};
  sourceSettings.reuseConnections = o.ReuseConnections;
  sourceSettings.tls = {o.SourceCAFile, o.SourceCertFile, o.SourceKeyFile};
  ConnectSettings destSettings = sourceSettings;
  destSettings.tls = {o.DestCAFile, o.DestCertFile, o.DestKeyFile};
  // Only the destination is written to: reads send no bodies.
  if (o.MaxWriteRate > 0) {
    destSettings.bodyLimiter = writeLimiter(o.MaxWriteRate);
    p.writeLimit = destSettings.bodyLimiter;
  }
  if (metrics) {
    sourceSettings.observer = metrics->requestObserver("source");
    destSettings.observer = metrics->requestObserver("dest");
  }
  p.run.limiter = adaptiveLimits(o, sourceSettings, destSettings, metrics);
  if (auto r = checkTLSFilesApply("source", "src", o.Source, sourceSettings.tls); !r) return base::Fail(r.error());
  if (auto r = checkTLSFilesApply("destination", "dest", o.Dest, destSettings.tls); !r) return base::Fail(r.error());
  auto source = connect(o.Source, sourceSettings);
  if (!source) return base::Fail(connectError("source", o.Source, source.error()));
  auto dest = connect(o.Dest, destSettings);
  if (!dest) return base::Fail(connectError("dest", o.Dest, dest.error()));
  p.source = std::move(*source);
  p.dest = std::move(*dest);
  if (p.run.limiter) {
    honourPauses(p.run.limiter, "source", *p.source);
    honourPauses(p.run.limiter, "dest", *p.dest);
  }
  p.sourceName = o.Source;
  p.destName = o.Dest;
  p.sourceAccount = o.SourceAccount;
  p.destAccount = *o.DestAccount;
  p.processCount = *o.ProcessCount;
  p.processNum = *o.ProcessNum;
  p.run.source = p.source.get();
  p.run.dest = p.dest.get();
  p.run.destAccount = writtenAccount(*o.DestAccount);
  p.run.startTimestamp = *o.StartTimestamp;
  p.run.endTimestamp = *o.EndTimestamp;
  p.run.dryRun = o.DryRun;
  p.run.retries = o.Retries;
  p.run.metrics = std::move(metrics);
  return p;
}

base::Result<> planCheckDistinct(const Plan& p) {
  if (p.sourceAccount != p.destAccount) return {};
  const std::string& destID = p.dest->nodeState().Identity;
  if (destID.empty()) return {};
  for (const std::string& id : p.source->topologyNodeIDs()) {
    if (id == destID) return base::Failf("source and destination are the same account of the same cluster");
  }
  return {};
}

bool planReportMissingReplicas(const Plan& p) {
  auto missing = p.dest->missingReplicas();
  for (const auto& [url, count] : missing) {
    base::WriteStdout(fmt::format(
        "WARNING: rollups of {} metrics not written to {} (down at start); migrate them again when it is back\n", count,
        url));
  }
  return !missing.empty();
}

void planRollups(Plan& p) {
  const drovelkit::NodeState& src = p.source->nodeState();
  const drovelkit::NodeState& dst = p.dest->nodeState();
  p.numRollups = intersectRollups(src.NNT.RollupList, dst.NNT.RollupList);
  p.histRollups = intersectRollups(src.Histogram.RollupList, dst.Histogram.RollupList);
  p.nntSource = !src.NNTBS.has_value();
}

base::Result<> planMetrics(Plan& p, const Options& o, bool reportSkip) {
  MetricListing how;
  how.locatorsFile = o.MetricLocators;
  how.sourceName = o.Source;
  how.account = o.SourceAccount;
  // A catch-up pass lists only the metrics active since its cut.
  how.startTimestamp = std::max(p.run.startTimestamp, p.run.copyFrom);
  how.endTimestamp = p.run.endTimestamp;
  auto metrics = p.source->findAllMetrics(how);
  if (!metrics) return base::Fail(std::move(metrics.error()));
  p.metrics = std::move(*metrics);
  // Names shared by several metrics are told apart across the whole list.
  p.nameCounts = countNames(p.metrics);

  // A catch-up pass keeps only the metrics of this share, and takes them all.
  p.share = takeShare(p.metrics, p.processCount, p.processNum, p.run.copyFrom > 0);
  p.startMetric = p.share.start;
  p.endMetric = p.share.end;
  if (!o.StartMetric.empty()) {
    auto found = findStartMetric(p.metrics, o.StartMetric);
    if (!found) return base::Failf("start metric not found: {}", o.StartMetric);
    if (reportSkip) base::WriteStdout(fmt::format("  skipping first {} metrics\n", *found - p.startMetric));
    // A start past this process's share leaves it nothing to do: the range
    // is empty, never one that ends before it starts.
    p.startMetric = std::min<int64_t>(*found, p.endMetric);
  }
  if (o.NumMetrics) {
    if (*o.NumMetrics < 1 || *o.NumMetrics > p.endMetric - p.startMetric) {
      return base::Failf("invalid number of metrics requested: {}", *o.NumMetrics);
    }
    p.endMetric = p.startMetric + *o.NumMetrics;
  }
  return {};
}

}  // namespace engine
