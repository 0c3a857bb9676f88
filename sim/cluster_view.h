// What code that works on a cluster from outside its nodes (the live writers)
// needs of it: its settings, its metrics, who owns one, and an owner's store.
// The cluster implements it, so such code does not depend on the cluster that
// owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/settings.h"
#include "sim/store.h"

namespace sim {

// The union of what every node holds of one metric (a cluster-wide view).
struct ClusterMetric {
  MetricKey key;
  NodeStore::Snapshot data;                           // from the first owner (or holder) that has it
  std::string type;                                   // types of every copy joined
  std::vector<std::pair<int64_t, int64_t>> activity;  // activity of every copy joined
};

class ClusterView {
 public:
  virtual ~ClusterView() = default;

  virtual const ClusterSettings& settings() const = 0;
  // Owner node indexes of a metric, in placement order.
  virtual std::vector<int> Owners(std::string_view uuid, std::string_view metric) const = 0;
  // Every metric of the cluster, once, in key order.
  virtual std::vector<ClusterMetric> AllMetrics() const = 0;
  // The store of node `i`.
  virtual NodeStore& StoreOf(size_t i) = 0;
};

}  // namespace sim
