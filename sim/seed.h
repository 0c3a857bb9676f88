// Deterministic demo data: the same settings give the same metrics, names and
// samples on every run and every machine.
#pragma once

#include "base/error.h"
#include "sim/cluster.h"
#include "sim/settings.h"

namespace sim {

// Seeds one account into `cluster`: every metric is stored on its owners.
base::Result<SeedReport> SeedCluster(Cluster& cluster, const SeedSettings& seed);

}  // namespace sim
