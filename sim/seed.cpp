/*
 * Plans the account, then makes one MetricData for each metric and hands that same pointer to all
 * the nodes that own it. The data is either complete or a shell that refers back to the account.
 */
#include "sim/seed.h"

#include "sim/seeded.h"

namespace sim {

base::Result<SeedReport> SeedCluster(Cluster& cluster, const SeedSettings& s) {
  auto planned = SeedAccount::Plan(s, cluster.settings());
  if (!planned) return base::Fail(planned.error());
  const SeedAccount& account = **planned;
  const bool computed = SeedComputed(s);
  SeedReport report;
  report.count = account.size();
  for (uint32_t i = 0; i < account.size(); ++i) {
    const SeedPlan plan = account.PlanOf(i);
    std::shared_ptr<MetricData> data = computed ? account.Shell(i) : account.Materialise(i);
    const std::string& uuid = account.CheckUUID(plan.check);
    MetricKey key{uuid, plan.name};
    auto owners = cluster.Owners(uuid, plan.name);
    // Seeding stops at the first metric without an owner; metrics put before it stay on their
    // nodes.
    if (owners.empty()) return base::Failf("seed: metric {} has no owner", plan.name);
    for (int o : owners) cluster.node(static_cast<size_t>(o)).store().PutShared(key, data);
    if (!computed) report.metrics.push_back(SeededMetric{uuid, plan.name, data->Type(), plan.raw});
  }
  return report;
}

}  // namespace sim
