#include "migrate/cluster_context.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/output.h"
#include "drovelkit/config.h"
#include "migrate/cluster_options.h"
#include "migrate/common.h"
#include "migrate/opts.h"

namespace migrate {

using drovelkit::NodePtr;

base::Result<std::unique_ptr<clusterContext>> connect(const std::string& host) {
  auto cfg = drovelkit::NewConfig();
  if (!cfg) return base::Fail(cfg.error());
  if (auto r = (*cfg)->SetDialTimeout(std::chrono::seconds(10)); !r) return base::Fail(r.error());
  if (auto r = (*cfg)->SetTimeout(std::chrono::nanoseconds(opts.Timeout)); !r) fatalf("{}", r.error().message());
  (*cfg)->SetDiscover(true);
  if (auto r = (*cfg)->SetServers({host}); !r) return base::Fail(r.error());
  // The TLS files of this side and, for the destination, the write-rate limit.
  if (auto r = applyClusterOptions(**cfg, host); !r) return base::Fail(r.error());

  auto client = drovelkit::NewClient(**cfg);
  if (!client) return base::Fail(client.error());

  auto ctx = std::make_unique<clusterContext>();
  ctx->client_ = *client;
  std::vector<NodePtr> active = ctx->client_->ListActiveNodes();
  if (active.empty()) return base::Failf("no active node in cluster {}", host);

  std::vector<NodePtr> down;
  for (const NodePtr& node : active) {
    auto st = ctx->client_->GetNodeStateContext(drovelkit::Context::Background(), {node});
    // A request that fails on its node is tried on the others, so a state can
    // come from another node: only the node's own state counts as its answer.
    if (st && !node->Identifier().empty() && st->Identity != node->Identifier()) {
      st = base::Failf("node {} did not answer its state request (node ID {} answered)", node->GetURL(),
                       st->Identity);
    }
    if (!st) {
      base::WriteStdout(
          fmt::format("WARNING: skipping down node in bootstrap: {}\n{}\n", node->GetURL(), st.error().message()));
      down.push_back(node);
      continue;
    }
    ctx->state_.emplace_back(node, std::move(*st));
  }
  // A node that is down is never chosen for this run; it must not be tried
  // either, or its connection error would end every request that failed on
  // the nodes before it and hide their replies ("no data" among them).
  if (!down.empty() && !ctx->state_.empty()) ctx->client_->DeactivateNodes(down);
  // The context's node is the first active node; when it did not answer, the
  // first one that did, so the context always holds its own node's state.
  if (ctx->state_.empty()) {
    return base::Failf("no node of cluster {} answered its state request", host);
  }
  ctx->node_ = active.front();
  if (ctx->state_.front().first != active.front()) ctx->node_ = ctx->state_.front().first;
  return ctx;
}

const drovelkit::NodeState& clusterContext::nodeState() const {
  for (const auto& [node, st] : state_) {
    if (node == node_) return st;
  }
  return state_.front().second;  // connect guarantees the node has a state
}

std::string clusterContext::NodeID() const { return "node ID " + nodeState().Identity; }

base::Result<std::vector<NodePtr>> clusterContext::LocateMetric(std::string_view uuid, std::string_view metric) const {
  auto owners = client_->LocateMetric(uuid, metric);
  if (!owners) return base::Fail(owners.error());
  if (owners->empty()) return base::Failf("invalid metric: {}", metric);
  std::vector<NodePtr> out;
  for (const auto& [node, st] : state_) {
    for (const auto& owner : *owners) {
      if (owner.ID == st.Identity) out.push_back(node);
    }
  }
  if (out.empty()) return base::Failf("no active node found for metric: {}", metric);
  return out;
}

void sortMetrics(std::vector<drovelkit::FindTagsItem>& metrics) {
  // std::string compares bytes as unsigned char (char_traits<char>::lt).
  std::stable_sort(metrics.begin(), metrics.end(), [](const drovelkit::FindTagsItem& a, const drovelkit::FindTagsItem& b) {
    if (int c = a.MetricName.compare(b.MetricName); c != 0) return c < 0;
    return a.UUID < b.UUID;
  });
}

base::Result<std::vector<drovelkit::FindTagsItem>> readMetricLocators(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Failf("read {}: {}", path, std::strerror(errno));
  std::string body = std::move(ss).str();
  std::vector<drovelkit::FindTagsItem> items;
  auto r = drovelkit::decodeJSON(&body, [&](simdjson::ondemand::document& doc) {
    return drovelkit::ReadFindTagsItems(doc, items);
  });
  if (!r) return base::Fail(r.error());
  return items;
}

std::vector<drovelkit::FindTagsItem> clusterContext::findAllMetrics() const {
  std::vector<drovelkit::FindTagsItem> metrics;
  if (!opts.MetricLocators.empty()) {
    base::WriteStdout(fmt::format("using metric locators JSON file {}\n", opts.MetricLocators));
    auto items = readMetricLocators(opts.MetricLocators);
    if (!items) fatalf("{}", items.error().message());
    metrics = std::move(*items);
    base::WriteStdout(fmt::format("  found {} metrics\n", metrics.size()));
  } else {
    base::WriteStdout(fmt::format("finding metrics before timestamp {}\n", *opts.EndTimestamp));
    drovelkit::FindTagsOptions fo;
    fo.Start = std::chrono::system_clock::time_point(std::chrono::seconds(*opts.StartTimestamp));
    fo.End = std::chrono::system_clock::time_point(std::chrono::seconds(*opts.EndTimestamp));
    fo.Activity = 0;
    fo.Latest = 0;
    fo.CountOnly = 0;
    fo.Limit = -1;
    auto found = client_->FindTags(opts.SourceAccount, "and(__name:*)", fo);
    if (!found) fatalf("{}", found.error().message());
    if (found->Items.empty()) fatalf("no metrics found on {} for account ID {}", opts.Source, opts.SourceAccount);
    base::WriteStdout(fmt::format("  found {} metrics\n", found->Items.size()));
    metrics = std::move(found->Items);
  }
  sortMetrics(metrics);
  return metrics;
}

}  // namespace migrate
