// One node of a substitute cluster: an HTTP server on its own loopback port
// that answers the cluster API from its own store, with the cluster's faults
// applied. A node can go down (its port then refuses connections) and come
// back up on the same port with its data kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sim/settings.h"
#include "sim/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

class Cluster;
class Node;

// Answers one request a node received (sim/serve.h).
using RequestHandler = void (*)(Node& node, const httplib::Request& req, httplib::Response& res);

// Counters of one node, readable at "/_sim/stats".
struct NodeCounters {
  std::map<std::string, uint64_t> requests;  // "GET /state" -> n
  std::map<std::string, uint64_t> faults;    // fault kind -> n
  uint64_t records = 0;                      // write records received
  uint64_t updated = 0;                      // write records stored
  uint64_t misdirected = 0;                  // records for metrics the node does not own
  uint64_t forwarded = 0;                    // raw records stored on the owners instead
  uint64_t errors = 0;                       // records refused
  uint64_t rejected = 0;                     // bodies refused with status 400
};

// A reply before it is written out.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Write replies carry their counts, so that a fault can change them before
  // they are written as JSON.
  bool is_put = false;
  uint64_t errors = 0, misdirected = 0, records = 0, updated = 0;
  uint64_t forwarded = 0;  // raw records stored on the owners for a non-owner
};

class Node {
 public:
  // `settings` are the cluster's and outlive the node; every request goes to
  // `handler`.
  Node(Cluster* cluster, const ClusterSettings& settings, int index, std::string id, RequestHandler handler);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Takes the node's port (0: an ephemeral one) without listening yet.
  base::Result<> Reserve(uint16_t port);
  // Starts answering on the reserved port.
  base::Result<> Up();
  // Stops answering; the port then refuses connections. Requests being
  // answered finish first; hung ones are let go.
  void Down();
  bool IsUp() const { return up_.load(); }

  int index() const { return index_; }
  const std::string& id() const { return id_; }
  uint16_t port() const { return port_; }
  std::string url() const;
  Cluster& cluster() const { return *cluster_; }
  NodeStore& store() { return store_; }
  const NodeStore& store() const { return store_; }

  NodeCounters Counters() const;
  void CountRequest(const std::string& endpoint, const std::vector<std::string_view>& faults);
  void CountPut(const Reply& r);
  void CountRejected();

  // Wakes requests held by a hang or latency fault (faults changed, node
  // going down).
  void ReleaseHeld();
  // Waits up to `d` (for ever when d is negative), returning early when held
  // requests are released. True when released.
  bool Hold(std::chrono::milliseconds d);
  // Waits `d` before a new connection is served, less when the node goes
  // down meanwhile. Faults changing do not cut it short.
  void HoldConnection(std::chrono::milliseconds d);

 private:
  void CloseReservation();
  base::Result<> ReservePlaceholder();

  Cluster* cluster_;
  const ClusterSettings& settings_;
  const RequestHandler handler_;
  const int index_;
  const std::string id_;
  uint16_t port_ = 0;
  NodeStore store_;

  std::mutex life_mu_;  // serialises Up and Down
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int placeholder_fd_ = -1;
  std::atomic<bool> up_{false};

  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  uint64_t hold_gen_ = 0;
  bool stopping_ = false;  // from the start of Down to the next Up

  mutable std::mutex counters_mu_;
  NodeCounters counters_;
};

}  // namespace sim
