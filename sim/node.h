// One node of a substitute cluster: an HTTP server on its own loopback port
// that answers the cluster API from its own store, with the cluster's faults
// applied. A node can go down (its port then refuses connections) and come
// back up on the same port with its data kept. It serves a limited number of
// requests at once when its cluster has a capacity.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sim/faults.h"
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
  uint64_t queued = 0;                       // requests that waited for a place in service
  uint64_t refused = 0;                      // requests refused with 503 for want of one
  int capacity = 0;                          // in force now (0: no limit)
  int inService = 0;                         // now
  int waiting = 0;                           // now
  int peakInService = 0;
};

// How long a request admitted with `inService` requests in service (itself
// included) is held, under `capacity` (0: no limit); see ClusterSettings.
std::chrono::microseconds ServiceTime(const ClusterSettings& settings, int capacity, int inService);

// A reply body made piece by piece as it is sent: each call appends the next
// piece to `out` and returns false once the body is complete.
using BodyStream = std::function<bool(std::string& out)>;

// A reply before it is written out.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When set, the body follows `body` from here: a reply too large to hold.
  BodyStream stream;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Write replies carry their counts, so that a fault can change them before
  // they are written as JSON.
  bool is_put = false;
  uint64_t errors = 0, misdirected = 0, records = 0, updated = 0;
  uint64_t forwarded = 0;  // raw records stored on the owners for a non-owner
};

class Node {
 public:
  // `settings` and `faults` are the cluster's and outlive the node; every
  // request goes to `handler`.
  Node(Cluster* cluster, const ClusterSettings& settings, const FaultSet& faults, int index, std::string id,
       RequestHandler handler);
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
  // Waits `d`, less when the node goes down meanwhile. Faults changing do
  // not cut it short.
  void Pause(std::chrono::microseconds d);

  // A place in service, or none (the request is refused).
  struct Admission {
    bool admitted = false;
    int capacity = 0;   // in force when admitted (0: no limit)
    int inService = 0;  // with this request
  };
  // Admits a request at once while there is room and nobody waits, else
  // queues it for its turn; refuses it when the queue is full or the node
  // goes down while it waits. An admitted request calls Leave once answered.
  Admission Admit();
  void Leave();
  // The capacity in force now (0: no limit).
  int Capacity() const;

 private:
  void CloseReservation();
  base::Result<> ReservePlaceholder();

  Cluster* cluster_;
  const ClusterSettings& settings_;
  const FaultSet& faults_;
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

  bool Stopping();

  mutable std::mutex counters_mu_;
  NodeCounters counters_;

  // Admission: requests in service, tickets of those waiting in arrival
  // order, and what was queued and refused.
  mutable std::mutex admitMu_;
  std::condition_variable admitCv_;
  int inService_ = 0;
  int peakInService_ = 0;
  std::deque<uint64_t> waiting_;
  uint64_t nextTicket_ = 0;
  uint64_t queued_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace sim
