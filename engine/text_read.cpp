/*
 * Asks the cluster which nodes own a metric and returns one owner's reply body undecoded; a failed
 * lookup ends the read with its own error.
 */
#include "engine/text_read.h"

#include "base/random.h"
#include "drovelkit/client.h"

namespace engine {

base::Result<std::string> readTextMetric(const clusterContext& cluster, const drovelkit::FindTagsItem& metric) {
  auto nodes = cluster.LocateMetric(metric.UUID, metric.MetricName);
  if (!nodes) return base::Fail(nodes.error());
  const drovelkit::NodePtr& node = (*nodes)[base::RandomIndex(nodes->size())];
  return cluster.client()->ReadTextContext(drovelkit::Context::Background(), node, metric.UUID, metric.MetricName);
}

}  // namespace engine
