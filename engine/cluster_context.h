// One connected cluster as the migration sees it: its client, its own node and
// the state every node reported when we connected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "drovelkit/client.h"
#include "drovelkit/config.h"
#include "drovelkit/state.h"
#include "drovelkit/tags.h"

namespace engine {

// What connect sets on a cluster's client besides its address.
struct ConnectSettings {
  int64_t timeoutNs = 60'000'000'000;
  int64_t maxReplySize = drovelkit::Config::kDefaultMaxReplySize;
  // Trust, client certificate and key of this cluster's https:// nodes.
  drovelkit::TLSFiles tls;
  // Limits the request bodies sent to this cluster; none: no limit.
  drovelkit::RateLimiterPtr bodyLimiter;
  // Connections kept and used again by later requests (--reuse-connections).
  bool reuseConnections = false;
  // Told about every request attempt to this cluster; none: nobody.
  drovelkit::RequestObserver observer;
};

class clusterContext {
 public:
  clusterContext() = default;

  // "node ID <identity of the context's node>".
  std::string NodeID() const;

  // The nodes that answered at connect time and own the metric.
  base::Result<std::vector<drovelkit::NodePtr>> LocateMetric(std::string_view uuid, std::string_view metric) const;

  // Every metric of the source account, sorted by name (and by UUID among
  // equal names), from one tag search or from a metric-locators file.
  base::Result<std::vector<drovelkit::FindTagsItem>> findAllMetrics(const struct MetricListing& how) const;

  const drovelkit::ClientPtr& client() const { return client_; }
  const drovelkit::NodePtr& node() const { return node_; }
  // The state of the context's own node.
  const drovelkit::NodeState& nodeState() const;
  const std::vector<std::pair<drovelkit::NodePtr, drovelkit::NodeState>>& states() const { return state_; }

  // Nodes that own part of the ring but take no request in this run: down at
  // connect, or left out of the topology for an address we cannot use. A copy
  // meant for one of them is a replica missing at the end of the run.
  struct MissingNode {
    std::string id;
    std::string url;                  // as the connect warning names it
    std::atomic<int64_t> metrics{0};  // metrics whose rollups it did not get
  };
  // Counts the metric once for each of its owners that is a missing node,
  // and returns how many that were. Safe from any number of threads.
  int64_t noteMissingOwners(std::string_view uuid, std::string_view metric) const;
  // The missing nodes that were owed something, with their counts, in
  // connect order.
  std::vector<std::pair<std::string, int64_t>> missingReplicas() const;
  // Every node ID the cluster's topology names (usable or not).
  std::vector<std::string> topologyNodeIDs() const;

 private:
  friend base::Result<std::unique_ptr<clusterContext>> connect(const std::string& host,
                                                               const struct ConnectSettings& settings);

  drovelkit::ClientPtr client_;
  drovelkit::NodePtr node_;
  // Keyed by node identity (the node object), in active-list order.
  std::vector<std::pair<drovelkit::NodePtr, drovelkit::NodeState>> state_;
  // Fixed at connect; only the counters change afterwards.
  std::vector<std::unique_ptr<MissingNode>> missing_;
};

// How the source account's metrics are found.
struct MetricListing {
  std::string locatorsFile;  // read this file instead of searching, when set
  std::string sourceName;    // the source's address, for the "no metrics" message
  int64_t account = 0;
  int64_t startTimestamp = 1;  // seconds
  int64_t endTimestamp = 0;
};

// The error kind of a request time-out that the client refuses: it is
// reported by its own text, not as a failed connection.
inline constexpr std::string_view kBadTimeout = "bad timeout";

// Connects to the cluster of which `host` is one node: builds the client with
// the request time-out and reply bound of `settings`, discovers the other nodes and reads every
// node's state.
base::Result<std::unique_ptr<clusterContext>> connect(const std::string& host, const struct ConnectSettings& settings);

// Metrics by name, byte by byte, then by UUID, so every process of a split
// computes the same order.
void sortMetrics(std::vector<drovelkit::FindTagsItem>& metrics);

// Reads a metric-locators file: the first JSON value, an array of items.
base::Result<std::vector<drovelkit::FindTagsItem>> readMetricLocators(const std::string& path);

}  // namespace engine
