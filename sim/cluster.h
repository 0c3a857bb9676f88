// A substitute cluster: its nodes on loopback ports, the topology they share,
// their stores and the faults injected into them. Usable in-process by tests
// (start on ephemeral ports, seed, inject faults, read back, stop) and by the
// quarnelsim program.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sim/cluster_view.h"
#include "sim/faults.h"
#include "sim/live.h"
#include "sim/node.h"
#include "sim/placement.h"
#include "sim/request_log.h"
#include "sim/settings.h"
#include "sim/store.h"

namespace sim {

class Cluster;

// Walks every metric of a cluster once, in key order, joining what each node
// holds of it as AllMetrics does, a batch of each node's store at a time: a
// walk over millions of metrics holds a few thousand of them at once.
class MetricWalk {
 public:
  explicit MetricWalk(const Cluster& cluster);
  // The next metric, and where its key is kept in a store (it stays there);
  // null at the end.
  const MetricKey* Next(ClusterMetric& m);

 private:
  struct Source {
    const NodeStore* store = nullptr;
    std::vector<std::pair<const MetricKey*, NodeStore::Snapshot>> batch;
    size_t pos = 0;
    bool done = false;
  };
  // The source's current entry, read on from its store when needed; null
  // when it has no more.
  const std::pair<const MetricKey*, NodeStore::Snapshot>* Current(Source& s);

  std::vector<Source> sources_;
};

class Cluster final : public ClusterView {
 public:
  // Starts the cluster; `faults` are installed before any node answers, so a
  // node can be down from the start.
  // Every node's requests go to `handler` (Serve, of sim/serve.h).
  static base::Result<std::unique_ptr<Cluster>> Start(const ClusterSettings& settings, RequestHandler handler,
                                                      const std::vector<FaultRule>& faults = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Stops the live writers and every node, and joins every thread.
  // Idempotent.
  void Stop();

  const ClusterSettings& settings() const override { return settings_; }
  const std::string& name() const { return settings_.name; }
  size_t size() const { return nodes_.size(); }
  Node& node(size_t i) { return *nodes_[i]; }
  const Node& node(size_t i) const { return *nodes_[i]; }
  NodeStore& StoreOf(size_t i) override { return nodes_[i]->store(); }
  const Placement& placement() const { return placement_; }
  // The topology ID.
  const std::string& hash() const { return placement_.hash(); }

  // Owner node indexes of a metric, in placement order.
  std::vector<int> Owners(std::string_view uuid, std::string_view metric) const override;
  // The metric as the first owner holding it has it, or null.
  NodeStore::Snapshot Find(const MetricKey& key) const;
  // Every metric of the cluster, once, in key order.
  std::vector<ClusterMetric> AllMetrics() const override;

  // Fault rules. A node's going down or up happens before these return when
  // `wait` is set; otherwise within a few milliseconds (the control endpoints
  // do not wait, since the node taking the request may be the one going down).
  int64_t AddFault(const FaultRule& rule, bool wait = true);
  void ClearFaults(bool wait = true);
  bool RemoveFault(int64_t id, bool wait = true);
  FaultSet& faults() { return faults_; }

  // Writers that keep accounts of this cluster live; stopped with it.
  LiveSet& live() { return live_; }

  // Where the nodes record the requests they receive (none: not recorded).
  void SetRequestLog(RequestLog* log) { request_log_.store(log); }
  RequestLog* request_log() const { return request_log_.load(); }

  // "/_sim/stats" document of this cluster: a JSON object.
  std::string StatsJSON() const;

  // Every cluster the control endpoints of this cluster's nodes can reach;
  // by default only this one. A process with several clusters links them.
  void SetPeers(std::vector<Cluster*> peers);
  std::vector<Cluster*> Peers();

 private:
  explicit Cluster(const ClusterSettings& settings);
  void Supervise();
  void ApplyDown();
  // Wakes the supervisor, or applies the down windows here when `wait`.
  void FaultsChanged(bool wait);

  ClusterSettings settings_;
  std::vector<std::unique_ptr<Node>> nodes_;
  Placement placement_;
  FaultSet faults_;
  LiveSet live_;
  std::atomic<RequestLog*> request_log_{nullptr};
  std::mutex apply_mu_;  // one ApplyDown at a time

  std::mutex peers_mu_;
  std::vector<Cluster*> peers_;

  std::mutex sup_mu_;
  std::condition_variable sup_cv_;
  bool stopping_ = false;
  bool dirty_ = false;
  std::thread supervisor_;
};

}  // namespace sim
