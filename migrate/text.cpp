#include "migrate/text.h"

#include <chrono>

#include "base/base64.h"
#include "base/output.h"
#include "base/random.h"
#include "migrate/cluster_context.h"
#include "migrate/common.h"
#include "migrate/raw.h"

namespace migrate {


base::Result<std::string> readTextMetric(clusterContext& source, const drovelkit::FindTagsItem& metric) {
  auto nodes = source.LocateMetric(metric.UUID, metric.MetricName);
  if (!nodes) return base::Fail(nodes.error());
  const drovelkit::NodePtr& node = (*nodes)[base::RandomIndex(nodes->size())];
  const std::string path = fmt::format("/raw/text/{}/{}", metric.UUID, base::Base64Encode(metric.MetricName));
  drovelkit::RequestResult reply = source.client()->DoRequest(node, "GET", path);
  if (!reply) return base::Fail(*reply.err);
  const drovelkit::Header& header = reply.header ? *reply.header : drovelkit::Header{};
  if (header.Get("Content-Type") != "application/drovel-text") {
    return base::Failf("Invalid header: {}", header.String());
  }
  return reply.body ? std::move(*reply.body) : std::string();
}

base::Result<> migrateMetricText(clusterContext& source, clusterContext& dest, const drovelkit::FindTagsItem& metric,
                                 flatbuffers::FlatBufferBuilder& builder, byteReader& recordsReader) {
  const auto start = std::chrono::steady_clock::now();
  auto data = readTextMetric(source, metric);
  if (!data) return base::Fail(data.error());
  auto records = parseTextMetric(metric, *data);
  if (!records) return base::Fail(records.error());
  data->clear();
  data->shrink_to_fit();
  auto bytes = writeRawMetric(dest, *records, builder, recordsReader);
  if (!bytes) return base::Fail(bytes.error());
  auto [first, last] = readTextTimeRange(*records);
  base::WriteStdout(fmt::format("  text {} -> {} in {} [{}]\n", first, last, elapsedSince(start), byteCountSI(*bytes)));
  totalByteCount += *bytes;
  return {};
}

}  // namespace migrate
