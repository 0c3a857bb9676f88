#include "migrate/text.h"

#include <chrono>

#include "base/output.h"
#include "base/random.h"
#include "drovelkit/client.h"
#include "migrate/cluster_context.h"
#include "migrate/common.h"

namespace migrate {

base::Result<std::string> readTextMetric(const clusterContext& cluster, const drovelkit::FindTagsItem& metric) {
  auto nodes = cluster.LocateMetric(metric.UUID, metric.MetricName);
  if (!nodes) return base::Fail(nodes.error());
  const drovelkit::NodePtr& node = (*nodes)[base::RandomIndex(nodes->size())];
  return cluster.client()->ReadTextContext(drovelkit::Context::Background(), node, metric.UUID, metric.MetricName);
}

base::Result<> migrateMetricText(const RunRecord& run, const drovelkit::FindTagsItem& metric,
                                 flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader,
                                 MetricTally& tally) {
  const auto start = std::chrono::steady_clock::now();
  auto data = readTextMetric(*run.source, metric);
  if (!data) return base::Fail(data.error());
  auto records = parseTextMetric(metric, run.destAccount, *data);
  if (!records) return base::Fail(records.error());
  data->clear();
  data->shrink_to_fit();
  if (run.copyFrom > 0) {
    // The text read has no range: a catch-up pass keeps what lies at or after its cut.
    const uint64_t cutMs = static_cast<uint64_t>(run.copyFrom) * 1000;
    std::erase_if(*records, [&](const wire::plix::MetricT& m) { return m.Timestamp < cutMs; });
    if (records->empty()) {
      base::WriteStdout(fmt::format("  no text data since {}\n", run.copyFrom));
      return {};
    }
  }
  auto bytes = writeRawMetric(run, *records, builder, recordsReader);
  if (!bytes) return base::Fail(bytes.error());
  auto [first, last] = readTextTimeRange(*records);
  base::WriteStdout(fmt::format("  text {} -> {} in {} [{}]\n", first, last, elapsedSince(start), byteCountSI(*bytes)));
  countCopied(run, tally, {.kind = "text", .samples = static_cast<int64_t>(records->size()), .bytes = *bytes});
  return {};
}

}  // namespace migrate
