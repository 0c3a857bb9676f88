// The client's topology cache and metric location.
#include "drovelkit/client.h"

namespace drovelkit {

base::Result<std::shared_ptr<const Topology>> DrovelClient::GetTopologyInfo(const std::vector<NodePtr>& nodes) {
  NodePtr node = pickNode(nodes);
  if (!node) return base::Failf("no active nodes");
  return GetTopologyInfoContext(Context::Background(), {node});
}

base::Result<std::shared_ptr<const Topology>> DrovelClient::GetTopologyInfoContext(
    const ContextPtr& ctx, const std::vector<NodePtr>& nodes) {
  NodePtr node = pickNode(nodes);
  if (!node) return base::Failf("no active nodes");
  const std::string topo = node->GetCurrentTopology();
  if (topo.empty()) return base::Failf("no active topology");
  {
    std::shared_lock l(mu_);
    if (topo == currentTopology_ && currentTopologyCompiled_) return currentTopologyCompiled_;
  }
  RequestResult r = DoRequestContext(ctx, node, "GET", JoinPath({"/topology/xml", topo}));
  if (!r) return base::Fail(*r.err);
  auto t = drovelkit::Topology::Decode(*r.body);
  if (!t) return base::Fail(base::Error::Wrap("unable to decode Quarnel response: ", t.error()));
  t->Hash.clear();
  if (auto c = t->compile(); !c) return base::Fail(c.error());
  auto compiled = std::make_shared<const drovelkit::Topology>(std::move(*t));
  {
    std::unique_lock l(mu_);
    currentTopology_ = topo;
    currentTopologyCompiled_ = compiled;
  }
  return compiled;
}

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

std::vector<std::string> DrovelClient::FindMetricNodeIDs(std::string_view uuid, std::string_view metric) {
  auto t = Topology();
  if (!t || !*t) return {};
  auto ids = (*t)->FindMetricNodeIDs(uuid, metric);
  if (!ids) return {};
  return std::move(*ids);
}

base::Result<std::vector<TopologyNode>> DrovelClient::LocateMetric(std::string_view uuid, std::string_view metric,
                                                                   const std::vector<NodePtr>& nodes) {
  if (!nodes.empty()) return LocateMetricRemote(uuid, metric, nodes.front());
  auto t = Topology();
  if (!t) return base::Fail(t.error());
  if (!*t) return std::vector<TopologyNode>{};
  return (*t)->FindMetric(uuid, metric);
}

base::Result<std::vector<TopologyNode>> DrovelClient::LocateMetricRemote(std::string_view uuid,
                                                                         std::string_view metric,
                                                                         const NodePtr& node) {
  return LocateMetricRemoteContext(Context::Background(), uuid, metric, node);
}

base::Result<std::vector<TopologyNode>> DrovelClient::LocateMetricRemoteContext(const ContextPtr& ctx,
                                                                                std::string_view uuid,
                                                                                std::string_view metric,
                                                                                const NodePtr& nodeIn) {
  NodePtr node = nodeIn;
  if (!node) {
    auto active = ListActiveNodes();
    if (active.empty()) return base::Failf("no active nodes");
    node = active.front();
  }
  RequestResult r = DoRequestContext(ctx, node, "GET", JoinPath({"/locate/xml", uuid, metric}));
  if (!r) return base::Fail(*r.err);
  auto t = drovelkit::Topology::Decode(*r.body);
  if (!t) return base::Fail(base::Error::Wrap("unable to decode Quarnel response: ", t.error()));
  t->applyCopyDefault();
  return std::move(t->Nodes);
}

}  // namespace drovelkit
