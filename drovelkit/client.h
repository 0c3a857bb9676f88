// DrovelClient: the handle on one cluster, and everything callers do with it.
// It holds the HTTP sender, which nodes answer and which do not, how often to
// retry, request dumps and traces, optional logging and request hooks, and
// the compiled topology once fetched. Every endpoint is an operation of the
// client, written the same way (endpoints.cpp); every request to a node goes
// through DoRequestContext (request.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "drovelkit/config.h"
#include "drovelkit/context.h"
#include "drovelkit/http.h"
#include "drovelkit/observer.h"
#include "drovelkit/topology.h"
#include "drovelkit/activity.h"
#include "drovelkit/raw.h"
#include "drovelkit/state.h"
#include "drovelkit/stats.h"
#include "drovelkit/tags.h"

namespace drovelkit {

// One node as the client knows it. Shared by reference between the client's
// lists and its callers, and changed in place.
class DrovelNode {
 public:
  DrovelNode() = default;
  explicit DrovelNode(URL url, std::string identifier = "", std::string currentTopology = "", std::string semVer = "");

  // The node's URL text; identifies the node in the client's lists.
  std::string GetURL() const;
  URL ParsedURL() const;
  std::string GetCurrentTopology() const;
  std::string SemVer() const;
  std::string Identifier() const;

  void SetURL(URL url);
  void SetCurrentTopology(std::string topo);
  void SetIdentifier(std::string id);
  void SetSemVer(std::string v);

 private:
  mutable std::mutex mu_;
  URL url_;
  std::string identifier_;
  std::string currentTopology_;
  std::string semVer_;
};

using NodePtr = std::shared_ptr<DrovelNode>;

// A node of the topology the client left out because no request could be
// sent to it: its ID, its address as the topology gives it, and why.
struct SkippedNode {
  std::string ID;
  std::string Address;
  std::string Reason;
  bool operator==(const SkippedNode&) const = default;
};

// Optional logger; each call carries one formatted message.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view msg) = 0;
  virtual void Errorf(std::string_view msg) = 0;
  virtual void Infof(std::string_view msg) = 0;
  virtual void Warnf(std::string_view msg) = 0;
};

// Hook run on every outgoing request; it may change or drop the request.
using RequestHook = std::function<base::Result<void>(std::unique_ptr<Request>& req)>;

// What a request gives back: on success the reply body (held whole in memory)
// and header map; on failure the error, plus the body and header map when the
// last attempt got a reply whose status was not 200.
struct RequestResult {
  std::optional<std::string> body;
  std::optional<Header> header;
  std::optional<base::Error> err;

  bool ok() const { return !err.has_value(); }
  explicit operator bool() const { return ok(); }
};

class DrovelClient {
 public:
  using SleepFunc = std::function<void(std::chrono::nanoseconds)>;

  // A client with the settings of `cfg`, its sender and the environment's
  // dump/trace settings, and no nodes. NewClient is the usual way in.
  explicit DrovelClient(const Config& cfg);
  DrovelClient(const DrovelClient&) = delete;
  DrovelClient& operator=(const DrovelClient&) = delete;

  // The reader/writer lock that guards the node lists, the retry counts and
  // the topology cache, exposed as part of the client's record.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }

  int64_t Retries() const;
  int64_t ConnectRetries() const;
  void SetRetries(int64_t r);
  void SetConnectRetries(int64_t r);

  // Node lists; nodes are matched by URL text.
  void AddNodes(const std::vector<NodePtr>& nodes);
  void ActivateNodes(const std::vector<NodePtr>& nodes);
  void DeactivateNodes(const std::vector<NodePtr>& nodes);
  std::vector<NodePtr> ListActiveNodes() const;
  std::vector<NodePtr> ListInactiveNodes() const;
  // Topology nodes left out at discovery (an address that could steer
  // requests elsewhere, for instance), once each by ID in discovery order.
  // They own their share of every placement like any node, so a caller
  // reports them as it reports nodes that are down.
  std::vector<SkippedNode> ListSkippedNodes() const;
  // The first active node whose identifier matches an id (id lists and ids in
  // the given order), else a random active node, else none.
  NodePtr GetActiveNode(const std::vector<std::vector<std::string>>& idsets = {}) const;

  void SetLogger(std::shared_ptr<Logger> log) { log_ = std::move(log); }
  void SetRequestHook(RequestHook hook);
  // Replaces the HTTP sender (for instance to share one between clients).
  void SetHTTPClient(std::shared_ptr<httpClient> c);
  // Replaces the pause between request passes (tests keep it short).
  void SetSleepFunc(SleepFunc f);
  // Replaces the dump/trace settings read from the environment.
  void SetDumpRequests(std::string prefix);
  void SetTraceRequests(std::string prefix);

  template <typename... Args>
  void LogDebugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (log_) log_->Debugf(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void LogErrorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (log_) log_->Errorf(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void LogInfof(fmt::format_string<Args...> f, Args&&... args) const {
    if (log_) log_->Infof(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void LogWarnf(fmt::format_string<Args...> f, Args&&... args) const {
    if (log_) log_->Warnf(fmt::format(f, std::forward<Args>(args)...));
  }

  // Requests. `url` is a path with an optional query, resolved against each
  // candidate node, or a complete URL beginning with `node`'s URL text.
  RequestResult DoRequest(const NodePtr& node, std::string_view method, std::string_view url,
                          std::optional<std::string_view> body = std::nullopt, const Header& headers = {});
  RequestResult DoRequestContext(const ContextPtr& ctx, const NodePtr& node, std::string_view method,
                                 std::string_view url, std::optional<std::string_view> body = std::nullopt,
                                 const Header& headers = {});

  // Topology and placement. In the operations with a node list only its first
  // element counts; none or an empty list means no node is given.
  base::Result<std::shared_ptr<const drovelkit::Topology>> GetTopologyInfo(const std::vector<NodePtr>& nodes = {});
  base::Result<std::shared_ptr<const drovelkit::Topology>> GetTopologyInfoContext(
      const ContextPtr& ctx, const std::vector<NodePtr>& nodes = {});
  // The cached topology, fetched if none is cached; none when no node
  // delivers one.
  base::Result<std::shared_ptr<const drovelkit::Topology>> Topology();
  std::vector<std::string> FindMetricNodeIDs(std::string_view uuid, std::string_view metric);
  base::Result<std::vector<TopologyNode>> LocateMetric(std::string_view uuid, std::string_view metric,
                                                       const std::vector<NodePtr>& nodes = {});
  base::Result<std::vector<TopologyNode>> LocateMetricRemote(std::string_view uuid, std::string_view metric,
                                                             const NodePtr& node);
  base::Result<std::vector<TopologyNode>> LocateMetricRemoteContext(const ContextPtr& ctx, std::string_view uuid,
                                                                    std::string_view metric, const NodePtr& node);

  // Node state and statistics: GET "/state" and GET "/stats.json".
  base::Result<NodeState> GetNodeStateContext(const ContextPtr& ctx, const std::vector<NodePtr>& nodes = {});
  base::Result<Stats> GetStats(const std::vector<NodePtr>& nodes = {});
  base::Result<Stats> GetStatsContext(const ContextPtr& ctx, const std::vector<NodePtr>& nodes = {});

  // Tag search of an account: GET "/find/<account>/tags".
  base::Result<FindTagsResult> FindTags(int64_t accountID, std::string_view query, const FindTagsOptions& options,
                                        const std::vector<NodePtr>& nodes = {});
  base::Result<FindTagsResult> FindTagsContext(const ContextPtr& ctx, int64_t accountID, std::string_view query,
                                               const FindTagsOptions& options, const std::vector<NodePtr>& nodes = {});

  // Raw samples of one metric from `start` to `end`. Without a node given the
  // first active owner of the metric is asked. `metric` is escaped for use
  // as a path element by the caller.
  base::Result<std::vector<RawNumericValue>> ReadRawNumericValuesContext(const ContextPtr& ctx,
                                                                         std::chrono::system_clock::time_point start,
                                                                         std::chrono::system_clock::time_point end,
                                                                         std::string_view uuid, std::string_view metric,
                                                                         const std::vector<NodePtr>& nodes = {});
  // Posts a batch of records to POST "/raw"; `fb` marks a metric batch buffer.
  base::Result<QuarnelPutResponse> WriteRawContext(const ContextPtr& ctx, std::string_view data, bool fb,
                                                   uint64_t dataPoints, const std::vector<NodePtr>& nodes = {});
  // Asks `node` to rebuild the activity data of the listed metrics.
  base::Result<QuarnelPutResponse> RebuildActivityContext(const ContextPtr& ctx, const NodePtr& node,
                                                          const std::vector<RebuildActivityRequest>& requests);

  // Stored series (series.h). `uuid` and `metric` are the metric's check UUID
  // and full name; the name travels Base64-encoded. The reads ask `node`
  // first and, like every request, move on to the other active nodes when it
  // fails; with `nodeOnly` they ask `node` alone. A reply of another media
  // type is the error "Invalid header: <header map>".
  //
  // The text samples: GET "/raw/text/<uuid>/<name>".
  base::Result<std::string> ReadTextContext(const ContextPtr& ctx, const NodePtr& node, std::string_view uuid,
                                            std::string_view metric);
  // The NNT file at `rollup` seconds: GET "/raw/<rollup>/<uuid>/<name>";
  // none when the node has no such metric or rollup.
  base::Result<std::optional<std::string>> ReadNNTFileContext(const ContextPtr& ctx, const NodePtr& node,
                                                              uint64_t rollup, std::string_view uuid,
                                                              std::string_view metric);
  // The NNTBS buffer at `rollup` seconds: GET "/nntbs/<rollup>/<uuid>/<name>";
  // none when the node has no such data.
  base::Result<std::optional<std::string>> ReadNNTBSContext(const ContextPtr& ctx, const NodePtr& node, uint64_t rollup,
                                                            std::string_view uuid, std::string_view metric,
                                                            bool nodeOnly = false);
  // Posts a rollup merge buffer to `node` alone (POST "/nntbs"): another node
  // must not answer for an owner that never got the data. `data` is sent
  // where it lies and must stay unchanged until the call returns.
  base::Result<QuarnelPutResponse> WriteNNTBSContext(const ContextPtr& ctx, const NodePtr& node, std::string_view data);

  // The topology the client takes to be current, and its cached compiled form.
  std::string CurrentTopology() const;
  std::shared_ptr<const drovelkit::Topology> CachedTopology() const;

 private:
  friend base::Result<std::shared_ptr<DrovelClient>> NewClient(const Config& cfg);

  // Construction steps of NewClient.
  base::Result<void> discoverNodes();
  void populateNodeInfo(const std::string& hash, const TopologyNode& t, const std::string& scheme = "http");

  // The node a node-list operation talks to: the first given node, else a
  // random active one; none when there is neither.
  NodePtr pickNode(const std::vector<NodePtr>& nodes) const;

  // What an endpoint sends, and the one way it is sent: request, reply body,
  // decoded record (endpoints.cpp).
  struct EndpointCall;
  template <typename T, typename Decode>
  base::Result<T> send(const ContextPtr& ctx, const EndpointCall& call, Decode&& decode);

  // The walk over the candidates, and one attempt on one node with its
  // steps (request.cpp). `endpoint` is what the observer is told.
  RequestResult walk(const ContextPtr& ctx, const NodePtr& node, std::string_view method, std::string_view url,
                     std::optional<std::string_view> body, const Header& headers, Endpoint endpoint);
  RequestResult do_(const ContextPtr& ctx, const NodePtr& node, std::string_view method, std::string_view url,
                    const Body& body, const Header& headers, Endpoint endpoint);
  struct AttemptOutput;
  AttemptOutput outputFor(const Request& req) const;
  void followTopology(const NodePtr& node, const Header& reply);

  mutable std::shared_mutex mu_;
  std::shared_ptr<httpClient> c_;
  int64_t retries_ = 0;
  int64_t connRetries_ = -1;
  std::vector<NodePtr> activeNodes_;
  std::vector<NodePtr> inactiveNodes_;
  std::vector<SkippedNode> skippedNodes_;
  Duration watchInterval_{};
  std::shared_ptr<Logger> log_;
  RequestHook request_;
  std::function<void(const NodePtr&)> watch_;
  std::string dumpRequests_;
  std::string traceRequests_;
  bool keepConnections_ = false;  // requests keep their connection (no "Connection: close")
  std::string currentTopology_;
  std::shared_ptr<const drovelkit::Topology> currentTopologyCompiled_;
  SleepFunc sleep_;
  // Fixed at construction.
  RequestObserver observer_;
};

using ClientPtr = std::shared_ptr<DrovelClient>;

// Builds a client: asks each configured server for its statistics, activates
// those that answer and, with discovery on, every node of the topology.
base::Result<std::shared_ptr<DrovelClient>> NewClient(const Config& cfg);

}  // namespace drovelkit
