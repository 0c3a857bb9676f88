// Deterministic demo data: the same settings give the same metrics, names and
// samples on every run and every machine.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sim/cluster.h"
#include "sim/settings.h"

namespace sim {

// One metric of a seeded account.
struct SeededMetric {
  std::string uuid;
  std::string name;
  std::string type;
  bool has_raw = false;
};

struct SeedReport {
  size_t count = 0;  // metrics seeded
  // Every metric, for an account stored; none for one computed when read,
  // which may hold millions.
  std::vector<SeededMetric> metrics;
};

// Seeds one account into `cluster`: every metric is put on its owners, with
// its samples and rollups stored or, for a large account, computed from the
// seed when read (SeedComputed).
base::Result<SeedReport> SeedCluster(Cluster& cluster, const SeedSettings& seed);

}  // namespace sim
