#include "migrate/nntbs.h"

#include <atomic>
#include <chrono>

#include "base/base64.h"
#include "base/output.h"
#include "base/random.h"
#include "base/task_group.h"
#include "drovelkit/activity.h"
#include "drovelkit/common.h"
#include "drovelkit/raw.h"
#include "migrate/cluster_context.h"
#include "migrate/common.h"
#include "migrate/nnt.h"
#include "wire/nntbs_merge.h"
#include "migrate/opts.h"
#include "migrate/raw.h"

namespace migrate {

namespace {

std::string formatPut(const drovelkit::QuarnelPutResponse& r) {
  return fmt::format("&{{{} {} {} {}}}", r.Errors, r.Misdirected, r.Records, r.Updated);
}

bool confirmsOne(const drovelkit::QuarnelPutResponse& r) {
  return r.Errors == 0 && r.Misdirected == 0 && r.Records == 1 && r.Updated == 1;
}

// A failure inside a rollup task ends the process; the message names the
// metric, as the driver's messages do.
[[noreturn]] void failMetric(const drovelkit::FindTagsItem& metric, const base::Error& err) {
  fatalf("failed to migrate nntbs data for metric {}\n{}", metric.MetricName, err.message());
}

}  // namespace

namespace {

// One read of the metric's buffer at `rollup`, first from `node`; with
// `nodeOnly` from that node alone, else moving on to the other nodes as every
// request does. None when the node has no such data.
base::Result<std::optional<std::string>> readNNTBSAttempt(clusterContext& source, const drovelkit::NodePtr& node,
                                                          uint64_t rollup, const drovelkit::FindTagsItem& metric,
                                                          bool nodeOnly) {
  const std::string path =
      fmt::format("/nntbs/{}/{}/{}", rollup, metric.UUID, base::Base64Encode(metric.MetricName));
  drovelkit::RequestResult reply =
      nodeOnly ? source.client()->do_(drovelkit::Context::Background(), node, "GET", path, {}, {})
               : source.client()->DoRequest(node, "GET", path);
  if (!reply) {
    if (reply.err->message().ends_with("[404] ")) return std::optional<std::string>();
    return base::Fail(*reply.err);
  }
  const drovelkit::Header& header = reply.header ? *reply.header : drovelkit::Header{};
  if (header.Get("Content-Type") != "application/drovel-nntbs") {
    return base::Failf("Invalid header: {}", header.String());
  }
  std::string body = reply.body ? std::move(*reply.body) : std::string();
  // A buffer is forwarded as it is: make sure it is one before it goes on.
  if (auto v = verifyNNTMerge(body); !v) {
    return base::Fail(base::Error::Wrap(
        fmt::format("invalid nntbs data for metric {} at {}s from {}: ", metric.MetricName, rollup, node->GetURL()),
        v.error()));
  }
  return std::optional<std::string>(std::move(body));
}

}  // namespace

base::Result<std::optional<std::string>> readNNTBSMetric(clusterContext& source, uint64_t rollup,
                                                         const drovelkit::FindTagsItem& metric) {
  auto nodes = source.LocateMetric(metric.UUID, metric.MetricName);
  if (!nodes) return base::Fail(nodes.error());
  std::optional<std::string> result;
  auto r = retry(10, 3, [&]() -> base::Result<> {
    result.reset();
    auto got = readNNTBSAttempt(source, (*nodes)[base::RandomIndex(nodes->size())], rollup, metric, false);
    if (!got) return base::Fail(got.error());
    result = std::move(*got);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return result;
}

base::Result<std::optional<std::string>> readNNTBSMetricFrom(clusterContext& cluster, const drovelkit::NodePtr& node,
                                                             uint64_t rollup, const drovelkit::FindTagsItem& metric) {
  std::optional<std::string> result;
  auto r = retry(10, 3, [&]() -> base::Result<> {
    result.reset();
    auto got = readNNTBSAttempt(cluster, node, rollup, metric, true);
    if (!got) return base::Fail(got.error());
    result = std::move(*got);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return result;
}

base::Result<std::optional<std::string>> readNNTMetric(clusterContext& source, uint64_t rollup,
                                                       const drovelkit::FindTagsItem& metric) {
  auto owners = source.LocateMetric(metric.UUID, metric.MetricName);
  if (!owners) return base::Fail(owners.error());
  auto buffer = readNNTMetricFrom(*source.client(), *owners, rollup, metric);
  if (!buffer) return base::Fail(buffer.error());
  if (!buffer->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*buffer)->begin(), (*buffer)->end()));
}

base::Result<> writeNNTBSMetric(clusterContext& dest, const drovelkit::NodePtr& destNode, std::string_view data) {
  const std::string body(data);
  return retry(25, 10, [&]() -> base::Result<> {
    drovelkit::Header headers;
    headers.Set("Content-Type", "application/drovel-nntbs");
    // Every owner gets its own copy: sent to this node alone, never passed on
    // to another node, which would answer for it while this one, down or
    // silent, never had the data.
    drovelkit::RequestResult reply =
        dest.client()->do_(drovelkit::Context::Background(), destNode, "POST", "/nntbs", body, headers);
    if (!reply) return base::Fail(*reply.err);
    drovelkit::QuarnelPutResponse put;
    std::string body = reply.body ? std::move(*reply.body) : std::string();
    auto decoded = drovelkit::decodeJSON(&body, [&](simdjson::ondemand::document& doc) {
      return drovelkit::ReadQuarnelPutResponse(doc, put);
    });
    if (!decoded) return base::Fail(base::Error::Wrap("unable to decode Quarnel response: ", decoded.error()));
    if (!confirmsOne(put)) return base::Failf("failed to write nntbs data: {}", formatPut(put));
    return {};
  });
}

base::Result<> verifyNNTMerge(std::string_view data) {
  if (data.size() < 8) return base::Failf("rollup buffer of {} bytes is too short", data.size());
  if (data.substr(4, 4) != "VENN") return base::Failf("rollup buffer does not carry the identifier VENN");
  if (!VerifyNNTMergeBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
    return base::Failf("rollup buffer of {} bytes is malformed", data.size());
  }
  return {};
}

std::pair<uint64_t, uint64_t> readNNTMergeTimeRange(std::string_view data) {
  if (!verifyNNTMerge(data)) return {0, 0};
  NNTMerge root = GetRootAsNNTMerge(reinterpret_cast<const uint8_t*>(data.data()), 0);
  NNTMergeOp op;
  if (!root.Ops(op, 0)) return {0, 0};
  NNT first, last;
  if (!op.Nnt(first, 0) || !op.Nnt(last, op.NntLength() - 1)) return {0, 0};
  return {first.Epoch(), last.Apocalypse()};
}

base::Result<> migrateMetricNNTBS(clusterContext& source, bool nntSource, clusterContext& dest,
                                  const std::vector<uint64_t>& numRollups, const drovelkit::FindTagsItem& metric) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> hasRollup{false};
  const char* noDataLabel = nntSource ? "nnt" : "nntbs";
  const char* dataLabel = nntSource ? "nnt -> nntbs" : "nntbs";

  auto periodTask = [&](uint64_t rollup) {
    auto data = nntSource ? readNNTMetric(source, rollup, metric) : readNNTBSMetric(source, rollup, metric);
    if (!data) failMetric(metric, data.error());
    if (!data->has_value()) {
      base::WriteStdout(fmt::format("  no {} {}s data present\n", noDataLabel, rollup));
      return;
    }
    const std::string& buffer = **data;
    hasRollup.store(true);
    auto owners = dest.LocateMetric(metric.UUID, metric.MetricName);
    if (!owners) failMetric(metric, owners.error());
    if (!opts.DryRun) {
      base::TaskGroup writers;
      for (const drovelkit::NodePtr& node : *owners) {
        writers.Go([&, node] {
          if (auto w = writeNNTBSMetric(dest, node, buffer); !w) failMetric(metric, w.error());
        });
      }
      writers.Wait();
    }
    auto [first, last] = readNNTMergeTimeRange(buffer);
    base::WriteStdout(fmt::format("  {} {}s {} -> {} in {} [{}]\n", dataLabel, rollup, first, last,
                                  elapsedSince(start), byteCountSI(static_cast<int64_t>(buffer.size()))));
    totalByteCount.fetch_add(static_cast<int64_t>(buffer.size()));
  };

  base::TaskGroup periods;
  for (uint64_t rollup : numRollups) periods.Go([&, rollup] { periodTask(rollup); });
  periods.Wait();

  if (!hasRollup.load() || opts.DryRun) return {};
  auto owners = dest.LocateMetric(metric.UUID, metric.MetricName);
  if (!owners) return base::Fail(owners.error());
  return retry(25, 10, [&]() -> base::Result<> {
    const drovelkit::NodePtr& node = (*owners)[base::RandomIndex(owners->size())];
    auto reply = dest.client()->RebuildActivityContext(drovelkit::Context::Background(), node,
                                                       {drovelkit::RebuildActivityRequest{metric.UUID, metric.MetricName}});
    if (!reply) return base::Fail(reply.error());
    if (!confirmsOne(*reply)) {
      return base::Failf("failed to rebuild activity tracking data for metric {}: {}", metric.MetricName,
                         formatPut(*reply));
    }
    return {};
  });
}

}  // namespace migrate
