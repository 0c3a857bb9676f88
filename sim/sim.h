// A process's worth of substitute clusters: started together, their control
// endpoints linked, seeded, and stopped together.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sim/cluster.h"
#include "sim/seed.h"
#include "sim/settings.h"

namespace sim {

class Sim {
 public:
  // Starts every cluster of `settings` (each with the faults meant for it),
  // seeds them, then starts their live writers.
  static base::Result<std::unique_ptr<Sim>> Start(const SimSettings& settings);
  ~Sim();

  void Stop();

  std::vector<Cluster*> clusters() const;
  Cluster* cluster(std::string_view name) const;

  // One line per node: "node <cluster> <index> <node ID> <URL>".
  std::string NodeLines() const;

  const std::vector<SeedReport>& seeded() const { return seeded_; }

 private:
  std::vector<std::unique_ptr<Cluster>> clusters_;
  std::vector<SeedReport> seeded_;
  std::unique_ptr<RequestLog> request_log_;
};

// The settings of the demonstration: an NNT source and an NNTBS destination
// of three nodes each, account 1 seeded on the source.
SimSettings DemoSettings();

}  // namespace sim
