/*
 * Keeps the client's node lists and settings and brings a new client up. NewClient asks each
 * configured server for its statistics, activates those that answer and, with discovery on, merges
 * in the nodes of their topologies. The client's mu_ guards the lists and the topology cache,
 * while each node has a mutex for its own fields. Where both are needed, the client's lock is
 * taken first. mu_ is not recursive, so methods that lock it must be called without it held.
 */
#include "drovelkit/client.h"

#include <strings.h>

#include <cstdlib>
#include <thread>

#include "base/random.h"
#include "drovelkit/multi_error.h"
#include "drovelkit/stats.h"

namespace drovelkit {

// ---------------------------------------------------------------------------
// Nodes

DrovelNode::DrovelNode(URL url, std::string identifier, std::string currentTopology, std::string semVer)
    : url_(std::move(url)),
      identifier_(std::move(identifier)),
      currentTopology_(std::move(currentTopology)),
      semVer_(std::move(semVer)) {}

// Like the other getters, returns a copy made under the node's lock, so the result stays valid
// while another thread changes the node.
std::string DrovelNode::GetURL() const {
  std::lock_guard l(mu_);
  return url_.String();
}
URL DrovelNode::ParsedURL() const {
  std::lock_guard l(mu_);
  return url_;
}
std::string DrovelNode::GetCurrentTopology() const {
  std::lock_guard l(mu_);
  return currentTopology_;
}
std::string DrovelNode::SemVer() const {
  std::lock_guard l(mu_);
  return semVer_;
}
std::string DrovelNode::Identifier() const {
  std::lock_guard l(mu_);
  return identifier_;
}
// The client's lists match nodes by URL text, so this changes the node's key in place for every
// holder of the pointer.
void DrovelNode::SetURL(URL url) {
  std::lock_guard l(mu_);
  url_ = std::move(url);
}
void DrovelNode::SetCurrentTopology(std::string topo) {
  std::lock_guard l(mu_);
  currentTopology_ = std::move(topo);
}
void DrovelNode::SetIdentifier(std::string id) {
  std::lock_guard l(mu_);
  identifier_ = std::move(id);
}
void DrovelNode::SetSemVer(std::string v) {
  std::lock_guard l(mu_);
  semVer_ = std::move(v);
}

// ---------------------------------------------------------------------------
// Client

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable counts as empty; a std::string must not be built from a null pointer.
  return v == nullptr ? std::string() : std::string(v);
}

bool containsURL(const std::vector<NodePtr>& list, const std::string& url) {
  for (const NodePtr& n : list) {
    if (n && n->GetURL() == url) return true;
  }
  return false;
}

}  // namespace

// Takes no lock, since no other thread can hold the object yet. The node lists stay empty until
// nodes are added.
DrovelClient::DrovelClient(const Config& cfg) {
  const HTTPSettings hs = HTTPSettingsFromConfig(cfg);
  watchInterval_ = cfg.WatchInterval();
  retries_ = cfg.Retries();
  connRetries_ = cfg.ConnectRetries();
  c_ = newHTTPClient(hs);
  keepConnections_ = hs.reuse_connections;
  observer_ = cfg.Observer();
  dumpRequests_ = envText("DROVELKIT_DUMP_REQUESTS");
  traceRequests_ = envText("DROVELKIT_TRACE_REQUESTS");
  sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

int64_t DrovelClient::Retries() const {
  std::shared_lock l(mu_);
  return retries_;
}
int64_t DrovelClient::ConnectRetries() const {
  std::shared_lock l(mu_);
  return connRetries_;
}
void DrovelClient::SetRetries(int64_t r) {
  std::unique_lock l(mu_);
  retries_ = r;
}
void DrovelClient::SetConnectRetries(int64_t r) {
  std::unique_lock l(mu_);
  connRetries_ = r;
}
void DrovelClient::SetRequestHook(RequestHook hook) {
  std::unique_lock l(mu_);
  request_ = std::move(hook);
}
void DrovelClient::SetHTTPClient(std::shared_ptr<httpClient> c) {
  std::unique_lock l(mu_);
  c_ = std::move(c);
}
void DrovelClient::SetSleepFunc(SleepFunc f) {
  std::unique_lock l(mu_);
  sleep_ = std::move(f);
}
void DrovelClient::SetDumpRequests(std::string prefix) {
  std::unique_lock l(mu_);
  dumpRequests_ = std::move(prefix);
}
void DrovelClient::SetTraceRequests(std::string prefix) {
  std::unique_lock l(mu_);
  traceRequests_ = std::move(prefix);
}

void DrovelClient::AddNodes(const std::vector<NodePtr>& nodes) {
  std::unique_lock l(mu_);
  // New nodes are compared with the list as it stood on entry, so two equal URLs in one call are
  // both appended; ActivateNodes later removes both and activates one.
  const std::vector<NodePtr> before = inactiveNodes_;
  for (const NodePtr& n : nodes) {
    if (n && !containsURL(before, n->GetURL())) inactiveNodes_.push_back(n);
  }
}

void DrovelClient::ActivateNodes(const std::vector<NodePtr>& nodes) {
  std::unique_lock l(mu_);
  // The lambda needs no null check because nulls are filtered out before anything enters a list.
  // Removal and insertion share one lock, so no reader sees a node between lists. If the URL is
  // already active, the existing object stays.
  std::erase_if(inactiveNodes_, [&](const NodePtr& n) { return containsURL(nodes, n->GetURL()); });
  for (const NodePtr& n : nodes) {
    if (n && !containsURL(activeNodes_, n->GetURL())) activeNodes_.push_back(n);
  }
}

void DrovelClient::DeactivateNodes(const std::vector<NodePtr>& nodes) {
  std::unique_lock l(mu_);
  // The mirror of ActivateNodes: a node that was in neither list ends up inactive.
  std::erase_if(activeNodes_, [&](const NodePtr& n) { return containsURL(nodes, n->GetURL()); });
  for (const NodePtr& n : nodes) {
    if (n && !containsURL(inactiveNodes_, n->GetURL())) inactiveNodes_.push_back(n);
  }
}

std::vector<NodePtr> DrovelClient::ListActiveNodes() const {
  std::shared_lock l(mu_);
  // The vector is a copy but the nodes are shared, so callers can loop without the lock and still
  // see later changes to a node.
  return activeNodes_;
}

std::vector<SkippedNode> DrovelClient::ListSkippedNodes() const {
  std::shared_lock l(mu_);
  return skippedNodes_;
}

std::vector<NodePtr> DrovelClient::ListInactiveNodes() const {
  std::shared_lock l(mu_);
  return inactiveNodes_;
}

NodePtr DrovelClient::GetActiveNode(const std::vector<std::vector<std::string>>& idsets) const {
  std::shared_lock l(mu_);
  if (activeNodes_.empty()) return nullptr;
  // With ids {{"x", "y"}, {"z"}} and only z and y active, y is returned: the order of the ids
  // decides, not the order of the nodes.
  for (const auto& ids : idsets) {
    for (const std::string& id : ids) {
      for (const NodePtr& n : activeNodes_) {
        if (n->Identifier() == id) return n;
      }
    }
  }
  // Reached also when ids were given but none is active. The early return above ensures the list
  // is not empty here.
  return activeNodes_[base::RandomIndex(activeNodes_.size())];
}

NodePtr DrovelClient::pickNode(const std::vector<NodePtr>& nodes) const {
  // Only the first entry is looked at; a null one counts as no node given.
  if (!nodes.empty() && nodes.front()) return nodes.front();
  return GetActiveNode();
}

std::string DrovelClient::CurrentTopology() const {
  std::shared_lock l(mu_);
  return currentTopology_;
}

std::shared_ptr<const drovelkit::Topology> DrovelClient::CachedTopology() const {
  std::shared_lock l(mu_);
  // Null after the topology hash has changed, until a new one is cached. The caller's pointer
  // keeps an older topology alive.
  return currentTopologyCompiled_;
}

// ---------------------------------------------------------------------------
// Construction

base::Result<void> DrovelClient::discoverNodes() {
  multiError errs;
  bool any = false;
  // Loops over a copy because populateNodeInfo changes the active list; nodes found on the way are
  // not asked themselves in this pass.
  for (const NodePtr& node : ListActiveNodes()) {
    auto topo = GetTopologyInfo({node});
    if (!topo) {
      errs.Add(base::Error::Wrap("error getting topology info: ", topo.error()));
      continue;
    }
    const std::string hash = node->GetCurrentTopology();
    // Nodes learnt from a node reached over TLS are reached over TLS too.
    const std::string scheme = strcasecmp(node->ParsedURL().scheme.c_str(), "https") == 0 ? "https" : "http";
    for (const TopologyNode& t : (*topo)->Nodes) populateNodeInfo(hash, t, scheme);
    any = true;
  }
  // One node that delivered its topology is enough; the errors of the others are then dropped.
  if (any) return {};
  return base::Fail(errs.Error());
}

namespace {

// The URL text of a node learnt from the topology: `scheme` ("http", or
// "https" for a cluster reached over TLS), its address (an IPv6 literal in
// brackets) and API port. None when the address is not a host
// name or IP address, so that a topology entry cannot steer requests to
// another path or user.
std::optional<URL> topologyNodeURL(const TopologyNode& t, const std::string& scheme) {
  const std::string_view a = t.Address;
  if (a.empty()) return std::nullopt;
  // A colon marks the address as IPv6, and only then is it an allowed character. "host:80"
  // therefore counts as IPv6 here and is put in brackets.
  const bool v6 = a.find(':') != std::string_view::npos;
  for (unsigned char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || (v6 && c == ':');
    if (!ok) return std::nullopt;
  }
  URL u;
  u.scheme = scheme;
  u.has_authority = true;
  u.host = v6 ? fmt::format("[{}]:{}", a, t.APIPort) : fmt::format("{}:{}", a, t.APIPort);
  // Parsing the text back must give the same host, or the parser would read the address
  // differently from what was meant.
  auto parsed = URL::Parse(u.String());
  if (!parsed || parsed->host != u.host) return std::nullopt;
  return u;
}

}  // namespace

void DrovelClient::populateNodeInfo(const std::string& hash, const TopologyNode& t, const std::string& scheme) {
  std::optional<URL> nodeURL = topologyNodeURL(t, scheme);
  if (!nodeURL) {
    LogWarnf("drovelkit: topology node {} has an unusable address \"{}\", left out", t.ID, t.Address);
    SkippedNode skipped{std::string(t.ID), std::string(t.Address),
                        "its address is not a host name or IP address that a request URL can carry"};
    std::unique_lock l(mu_);
    bool seen = false;
    // Several active nodes may report the same topology, so an ID already recorded is not added
    // again.
    for (const SkippedNode& s : skippedNodes_) seen = seen || s.ID == skipped.ID;
    if (!seen) skippedNodes_.push_back(std::move(skipped));
    return;
  }
  const URL& u = *nodeURL;
  bool found = false;
  {
    std::unique_lock l(mu_);
    for (auto* list : {&activeNodes_, &inactiveNodes_}) {
      for (const NodePtr& n : *list) {
        // Matches by identifier, not URL, so a node configured under another name takes on its
        // topology address instead of appearing twice.
        if (n->Identifier() == t.ID) {
          n->SetURL(u);
          n->SetCurrentTopology(hash);
          found = true;
        }
      }
    }
    // Only a changed hash drops the compiled topology; further entries of the same topology leave
    // the cache alone.
    if (currentTopology_ != hash) {
      currentTopology_ = hash;
      currentTopologyCompiled_.reset();
    }
  }
  // Runs after the lock's block has ended, because AddNodes and ActivateNodes lock mu_ themselves.
  if (!found) {
    auto n = std::make_shared<DrovelNode>(u, t.ID, hash);
    AddNodes({n});
    ActivateNodes({n});
  }
}

base::Result<std::shared_ptr<DrovelClient>> NewClient(const Config& cfg) {
  auto client = std::make_shared<DrovelClient>(cfg);
  multiError errs;
  int activated = 0;
  for (const std::string& server : cfg.Servers()) {
    auto u = URL::Parse(server);
    if (!u) {
      errs.Add(base::Error::Wrap("unable to parse server url: ", u.error()));
      continue;
    }
    auto node = std::make_shared<DrovelNode>(*u);
    // The node is passed explicitly because it joins the lists only after it has answered.
    auto stats = client->GetStatsContext(Context::Background(), {node});
    if (!stats) {
      errs.Add(base::Error::Wrap("unable to get status of node: ", stats.error()));
      continue;
    }
    const std::string topo = stats->CurrentTopology();
    // Must be set before discovery, which recognises known nodes by this identifier.
    node->SetIdentifier(stats->Identity());
    node->SetCurrentTopology(topo);
    {
      std::unique_lock l(client->mu_);
      // When several servers answer, the last one's topology stands.
      client->currentTopology_ = topo;
    }
    node->SetSemVer(stats->SemVer());
    client->AddNodes({node});
    client->ActivateNodes({node});
    ++activated;
  }
  // One answering server is enough: with one bad URL, one server down and one up, the client
  // starts with one node. A failed discovery still fails the whole call.
  if (activated > 0) {
    if (cfg.Discover()) {
      if (auto r = client->discoverNodes(); !r) {
        return base::Fail(base::Error::Wrap("failed discovery of new nodes: ", r.error()));
      }
    }
    return client;
  }
  // Without collected errors no server was configured at all, and the plain message below is used.
  if (errs.HasError()) return base::Fail(base::Error::Wrap("no drovel nodes could be activated: ", errs.Error()));
  return base::Failf("no drovel nodes could be activated");
}

}  // namespace drovelkit
