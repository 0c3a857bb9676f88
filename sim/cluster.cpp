/*
 * Runs a set of nodes as one cluster: it starts them, keeps each one up or down as the fault rules
 * say, and answers questions that span nodes. Start reserves every port before it computes the
 * placement, then brings up the nodes not held down and launches the supervisor thread. Rule
 * changes mark a flag under the supervisor's mutex and wake it; a caller that waits also applies
 * them itself, and a second mutex keeps the two from switching nodes at once. Metrics are listed
 * by merging the nodes' sorted stores, so a metric held by several nodes appears once.
 */
#include "sim/cluster.h"

#include <algorithm>
#include <map>

#include "base/json_writer.h"
#include "sim/codec.h"

namespace sim {

Cluster::Cluster(const ClusterSettings& settings) : settings_(settings) {}

base::Result<std::unique_ptr<Cluster>> Cluster::Start(const ClusterSettings& settings, RequestHandler handler,
                                                      const std::vector<FaultRule>& faults) {
  if (auto ok = ValidateCluster(settings); !ok) return base::Fail(ok.error());
  std::unique_ptr<Cluster> c(new Cluster(settings));
  std::vector<PlacementNode> entries;
  for (int i = 0; i < settings.nodes; ++i) {
    auto node = std::make_unique<Node>(c.get(), c->settings_, c->faults_, i, NodeID(settings.name, i), handler);
    // A node past the end of the port list asks for port 0. The placement entry takes its port
    // from the node after the reservation, not from the settings.
    uint16_t port = static_cast<size_t>(i) < settings.ports.size() ? settings.ports[static_cast<size_t>(i)] : 0;
    if (auto ok = node->Reserve(port); !ok) {
      return base::Fail(base::Error::Wrap(fmt::format("cluster {}: ", settings.name), ok.error()));
    }
    PlacementNode e;
    e.id = node->id();
    e.port = node->port();
    if (static_cast<size_t>(i) < settings.api_ports.size()) e.api_port = settings.api_ports[static_cast<size_t>(i)];
    // A single weight applies to all nodes; otherwise the list is read by node index. An empty
    // list of sides puts every node on side 0.
    e.weight = settings.weights.size() == 1 ? settings.weights[0] : settings.weights[static_cast<size_t>(i)];
    e.side = settings.sides.empty() ? 0 : settings.sides[static_cast<size_t>(i)];
    entries.push_back(e);
    c->nodes_.push_back(std::move(node));
  }
  auto placement = Placement::Build(entries, settings.write_copies);
  if (!placement) return base::Fail(base::Error::Wrap(fmt::format("cluster {}: ", settings.name), placement.error()));
  c->placement_ = std::move(*placement);
  // The rules go in before any node comes up, so a node that is down from the start never serves a
  // request first.
  for (const auto& f : faults) c->faults_.Add(f);
  // Until SetPeers is called, the cluster is its own only peer.
  c->peers_ = {c.get()};
  const auto now = FaultSet::Clock::now();
  for (auto& n : c->nodes_) {
    if (c->faults_.Down(n->index(), n->id(), now)) continue;
    if (auto ok = n->Up(); !ok) {
      c->Stop();
      return base::Fail(ok.error());
    }
  }
  // The thread uses a plain pointer to the cluster, which is valid because Stop, also run by the
  // destructor, joins the thread first.
  c->supervisor_ = std::thread([p = c.get()] { p->Supervise(); });
  return c;
}

Cluster::~Cluster() { Stop(); }

void Cluster::Stop() {
  live_.StopAll();
  {
    std::lock_guard lock(sup_mu_);
    // Setting the flag under the mutex keeps the supervisor from missing it between its check and
    // its wait.
    stopping_ = true;
  }
  sup_cv_.notify_all();
  // The supervisor is joined before the nodes go down, as it could otherwise bring one up again.
  // The joinable test lets Stop run a second time, from the destructor, or before the thread was
  // started.
  if (supervisor_.joinable()) supervisor_.join();
  for (auto& n : nodes_) n->Down();
}

// Brings every node in line with the rules as of one moment, touching just the nodes whose state
// differs. The lock matters because both the supervisor and callers changing rules get here.
void Cluster::ApplyDown() {
  std::lock_guard lock(apply_mu_);
  const auto now = FaultSet::Clock::now();
  for (auto& n : nodes_) {
    bool down = faults_.Down(n->index(), n->id(), now);
    if (down && n->IsUp()) {
      n->Down();
    } else if (!down && !n->IsUp()) {
      (void)n->Up();  // a port lost meanwhile leaves the node down; Up says why
    }
  }
}

void Cluster::Supervise() {
  std::unique_lock lock(sup_mu_);
  while (!stopping_) {
    // The mutex is released while nodes are switched, so a rule change can be flagged meanwhile
    // without waiting for that work.
    lock.unlock();
    ApplyDown();
    auto next = faults_.NextDownChange(FaultSet::Clock::now());
    lock.lock();
    if (stopping_) break;
    // Rules changed during the unlocked stretch make the computed edge stale, so the loop applies
    // them at once instead of sleeping.
    if (dirty_) {
      dirty_ = false;
      continue;
    }
    // Wake at the next window edge, on a change of the rules, or every
    // second to retry a node whose port could not be taken back.
    auto until = FaultSet::Clock::now() + std::chrono::seconds(1);
    // The extra millisecond puts the wake-up past the edge: an edge 300 ms away wakes the thread
    // after about 301 ms, while one 5 s away leaves the one-second limit in force.
    if (next && *next < until) until = *next + std::chrono::milliseconds(1);
    sup_cv_.wait_until(lock, until, [&] { return stopping_ || dirty_; });
    dirty_ = false;
  }
}

void Cluster::FaultsChanged(bool wait) {
  {
    std::lock_guard lock(sup_mu_);
    dirty_ = true;
  }
  sup_cv_.notify_all();
  // With wait set, the nodes have been switched on the caller's thread by the time this returns;
  // otherwise the supervisor does it soon after.
  if (wait) ApplyDown();
}

int64_t Cluster::AddFault(const FaultRule& rule, bool wait) {
  int64_t id = faults_.Add(rule);
  FaultsChanged(wait);
  return id;
}

void Cluster::ClearFaults(bool wait) {
  // The rules go before the held requests are released. In the other order, a request arriving in
  // between could be caught by a rule and stay held.
  faults_.Clear();
  for (auto& n : nodes_) n->ReleaseHeld();
  FaultsChanged(wait);
}

bool Cluster::RemoveFault(int64_t id, bool wait) {
  bool removed = faults_.Remove(id);
  // Held requests are released on every node, even when no rule had this id; the result tells
  // whether one was removed.
  for (auto& n : nodes_) n->ReleaseHeld();
  FaultsChanged(wait);
  return removed;
}

std::vector<int> Cluster::Owners(std::string_view uuid, std::string_view metric) const {
  return placement_.Owners(uuid, metric);
}

// Asks the owners in placement order and returns the first copy found, or null when no owner has
// one. A copy on a node that is not an owner is not seen.
NodeStore::Snapshot Cluster::Find(const MetricKey& key) const {
  for (int i : Owners(key.uuid, key.name)) {
    if (auto s = nodes_[static_cast<size_t>(i)]->store().Get(key)) return s;
  }
  return nullptr;
}

std::vector<ClusterMetric> Cluster::AllMetrics() const {
  std::vector<ClusterMetric> out;
  MetricWalk walk(*this);
  // Moving m out is fine because each successful step assigns all the fields of m that this walk
  // fills.
  for (ClusterMetric m; walk.Next(m);) out.push_back(std::move(m));
  return out;
}

MetricWalk::MetricWalk(const Cluster& cluster) {
  for (size_t i = 0; i < cluster.size(); ++i) sources_.push_back(Source{&cluster.node(i).store()});
}

// Gives a store's next unread entry, or null at its end, fetching a new batch when the current one
// is used up. The last key of the old batch marks where to resume, so it must stay in place until
// ListAfter returns. A short batch does not end the walk; an empty one does.
const std::pair<const MetricKey*, NodeStore::Snapshot>* MetricWalk::Current(Source& s) {
  constexpr size_t kBatch = 1024;
  if (s.pos == s.batch.size() && !s.done) {
    const MetricKey* last = s.batch.empty() ? nullptr : s.batch.back().first;
    s.batch = s.store->ListAfter(last, kBatch);
    s.pos = 0;
    s.done = s.batch.empty();
  }
  return s.pos < s.batch.size() ? &s.batch[s.pos] : nullptr;
}

// One step of a merge over sorted stores: find the least key at the front of any store, then join
// and advance every store that has it there. Stores holding {a, c} and {a, b} give a, b, c, with a
// joined from both. Returns null when all stores are used up and leaves m untouched then.
const MetricKey* MetricWalk::Next(ClusterMetric& m) {
  const MetricKey* least = nullptr;
  for (Source& s : sources_) {
    auto* e = Current(s);
    if (e && (!least || *e->first < *least)) least = e->first;
  }
  if (!least) return nullptr;
  // Every copy joined; the data of the first node that holds it.
  const MetricKey* at = least;
  bool first = true;
  MetricData kinds;  // only the three kind flags are used
  for (Source& s : sources_) {
    auto* e = Current(s);
    // Keys are compared by content, since each store may hold its own copy of the key.
    if (!e || *e->first != *at) continue;
    const MetricData& data = *e->second;
    if (first) {
      m.key = *at;
      m.data = e->second;
      m.activity = data.activity;
      at = e->first;
      first = false;
    } else {
      m.activity = MergeActivity(m.activity, data.activity);
    }
    kinds.numeric |= data.numeric;
    kinds.text |= data.text;
    kinds.histogram |= data.histogram;
    ++s.pos;
  }
  // The type comes from the kinds of all copies together, so it can include a kind that the data
  // in m, taken from one node, lacks.
  m.type = kinds.Type();
  return at;
}

void Cluster::SetPeers(std::vector<Cluster*> peers) {
  std::lock_guard lock(peers_mu_);
  peers_ = std::move(peers);
}

// Returns a copy, so callers can go through the list without holding the lock. The pointers do not
// own the clusters.
std::vector<Cluster*> Cluster::Peers() {
  std::lock_guard lock(peers_mu_);
  return peers_;
}

std::string Cluster::StatsJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("name").String(name());
  w.Key("store").String(StoreKindName(settings_.store));
  w.Key("topology").String(hash());
  w.Key("nodes").BeginArray();
  for (const auto& n : nodes_) {
    // The counters are read in one call per node; the up state and the metric count are separate
    // reads and may be from a slightly later moment.
    NodeCounters c = n->Counters();
    w.BeginObject();
    w.Key("index").Int(n->index());
    w.Key("id").String(n->id());
    w.Key("url").String(n->url());
    w.Key("up").Bool(n->IsUp());
    w.Key("metrics").Uint(n->store().size());
    w.Key("requests").BeginObject();
    for (const auto& [k, v] : c.requests) w.Key(k).Uint(v);
    w.EndObject();
    w.Key("faults").BeginObject();
    for (const auto& [k, v] : c.faults) w.Key(k).Uint(v);
    w.EndObject();
    w.Key("records").Uint(c.records);
    w.Key("updated").Uint(c.updated);
    w.Key("misdirected").Uint(c.misdirected);
    w.Key("forwarded").Uint(c.forwarded);
    w.Key("errors").Uint(c.errors);
    w.Key("rejected").Uint(c.rejected);
    w.Key("capacity").Int(c.capacity);
    w.Key("in_service").Int(c.inService);
    w.Key("waiting").Int(c.waiting);
    w.Key("peak_in_service").Int(c.peakInService);
    w.Key("queued").Uint(c.queued);
    w.Key("refused").Uint(c.refused);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.text();
}

}  // namespace sim
