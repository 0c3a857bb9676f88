/*
 * Builds a running set of clusters from settings and tears it down again. Start brings clusters up
 * one by one, links them, attaches the optional request log, then seeds and adds live writers,
 * because each stage looks up clusters the earlier ones created. The first failure returns its
 * error, and dropping the half-built Sim runs the destructor, which stops whatever had started.
 */
#include "sim/sim.h"

#include <fmt/format.h>

#include "sim/serve.h"

namespace sim {

base::Result<std::unique_ptr<Sim>> Sim::Start(const SimSettings& settings) {
  auto sim = std::make_unique<Sim>();
  for (const auto& c : settings.clusters) {
    if (sim->cluster(c.name)) return base::Failf("two clusters named {}", c.name);
    std::vector<FaultRule> faults;
    for (const auto& f : settings.faults) {
      // A fault that names no cluster is handed to each of them.
      if (f.cluster.empty() || f.cluster == c.name) faults.push_back(f);
    }
    auto started = Cluster::Start(c, Serve, faults);
    if (!started) return base::Fail(started.error());
    sim->clusters_.push_back(std::move(*started));
  }
  // Checked once the list is complete: inside the loop above, a fault for a later cluster would
  // look unknown.
  for (const auto& f : settings.faults) {
    if (!f.cluster.empty() && !sim->cluster(f.cluster)) return base::Failf("fault for unknown cluster {}", f.cluster);
  }
  auto all = sim->clusters();
  for (Cluster* c : all) c->SetPeers(all);
  if (!settings.record_file.empty()) {
    auto log = RequestLog::Open(settings.record_file);
    if (!log) return base::Fail(log.error());
    sim->request_log_ = std::move(*log);
    for (Cluster* c : all) c->SetRequestLog(sim->request_log_.get());
  }
  for (const auto& s : settings.seeds) {
    Cluster* c = sim->cluster(s.cluster);
    if (!c) return base::Failf("seed for unknown cluster {}", s.cluster);
    auto report = SeedCluster(*c, s);
    if (!report) return base::Fail(report.error());
    sim->seeded_.push_back(std::move(*report));
  }
  for (const auto& l : settings.live) {
    Cluster* c = sim->cluster(l.cluster);
    if (!c) return base::Failf("live writer for unknown cluster {}", l.cluster);
    c->live().Add(*c, l);
  }
  return sim;
}

Sim::~Sim() { Stop(); }

void Sim::Stop() {
  for (auto& c : clusters_) c->Stop();
  // Clusters hold the log as a raw pointer, and request_log_, declared after clusters_, is
  // destroyed before them. Clearing the pointer once all are stopped keeps it from dangling. An
  // explicit Stop is followed by another from the destructor, so both steps must bear repeating.
  for (auto& c : clusters_) c->SetRequestLog(nullptr);
}

std::vector<Cluster*> Sim::clusters() const {
  std::vector<Cluster*> out;
  for (const auto& c : clusters_) out.push_back(c.get());
  return out;
}

Cluster* Sim::cluster(std::string_view name) const {
  for (const auto& c : clusters_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

std::string Sim::NodeLines() const {
  std::string out;
  for (const auto& c : clusters_) {
    for (size_t i = 0; i < c->size(); ++i) {
      out += fmt::format("node {} {} {} {}\n", c->name(), i, c->node(i).id(), c->node(i).url());
    }
  }
  return out;
}

SimSettings DemoSettings() {
  SimSettings s;
  ClusterSettings source;
  source.name = "source";
  source.store = StoreKind::kNNT;
  ClusterSettings dest;
  dest.name = "dest";
  dest.store = StoreKind::kNNTBS;
  s.clusters = {source, dest};
  SeedSettings seed;
  seed.cluster = "source";
  s.seeds = {seed};
  return s;
}

}  // namespace sim
