// The client's topology cache and metric location by it; the requests that
// fetch a topology are endpoints (endpoints.cpp).
#include "drovelkit/client.h"

namespace drovelkit {

// A node that fails is skipped, and the first answer is cached. If no node answers, the result is
// a success holding null, so callers check both the Result and the pointer. The lock covers the
// store alone, not the request.
base::Result<std::shared_ptr<const Topology>> DrovelClient::Topology() {
  if (auto cached = CachedTopology()) return cached;
  for (const NodePtr& node : ListActiveNodes()) {
    auto t = GetTopologyInfo({node});
    if (!t) continue;
    std::unique_lock l(mu_);
    currentTopologyCompiled_ = *t;
    return *t;
  }
  return std::shared_ptr<const drovelkit::Topology>();
}

// A failed fetch, a null topology and a failed lookup all end as an empty list.
std::vector<std::string> DrovelClient::FindMetricNodeIDs(std::string_view uuid, std::string_view metric) {
  auto t = Topology();
  if (!t || !*t) return {};
  auto ids = (*t)->FindMetricNodeIDs(uuid, metric);
  if (!ids) return {};
  return std::move(*ids);
}

base::Result<std::vector<TopologyNode>> DrovelClient::LocateMetric(std::string_view uuid, std::string_view metric,
                                                                   const std::vector<NodePtr>& nodes) {
  // Given nodes bypass the cache, and only the first is asked.
  if (!nodes.empty()) return LocateMetricRemote(uuid, metric, nodes.front());
  auto t = Topology();
  if (!t) return base::Fail(t.error());
  if (!*t) return std::vector<TopologyNode>{};
  return (*t)->FindMetric(uuid, metric);
}

}  // namespace drovelkit
