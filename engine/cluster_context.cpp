#include "engine/cluster_context.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/output.h"
#include "drovelkit/config.h"
#include "drovelkit/json.h"

namespace engine {

using drovelkit::NodePtr;

base::Result<std::unique_ptr<clusterContext>> connect(const std::string& host, const ConnectSettings& settings) {
  auto cfg = drovelkit::NewConfig();
  if (!cfg) return base::Fail(cfg.error());
  if (auto r = (*cfg)->SetDialTimeout(std::chrono::seconds(10)); !r) return base::Fail(r.error());
  if (auto r = (*cfg)->SetTimeout(std::chrono::nanoseconds(settings.timeoutNs)); !r) {
    return base::Fail(base::Error(r.error().message()).set_kind(std::string(kBadTimeout)));
  }
  if (auto r = (*cfg)->SetMaxReplySize(settings.maxReplySize); !r) return base::Fail(r.error());
  if (auto r = (*cfg)->SetTLS(settings.tls); !r) return base::Fail(r.error());
  (*cfg)->SetBodyRateLimiter(settings.bodyLimiter);
  (*cfg)->SetReuseConnections(settings.reuseConnections);
  (*cfg)->SetObserver(settings.observer);
  (*cfg)->SetDiscover(true);
  if (auto r = (*cfg)->SetServers({host}); !r) return base::Fail(r.error());

  auto client = drovelkit::NewClient(**cfg);
  if (!client) return base::Fail(client.error());

  auto ctx = std::make_unique<clusterContext>();
  ctx->client_ = *client;
  std::vector<NodePtr> active = ctx->client_->ListActiveNodes();
  if (active.empty()) return base::Failf("no active node in cluster {}", host);

  // A topology node whose address cannot be used owns its part of the ring
  // all the same: say so, and count what it misses like a node that is down.
  for (const drovelkit::SkippedNode& skipped : ctx->client_->ListSkippedNodes()) {
    base::WriteStdout(fmt::format("WARNING: skipping unusable node in topology: node ID {}, address {:?}\n{}\n",
                                  skipped.ID, skipped.Address, skipped.Reason));
    auto m = std::make_unique<clusterContext::MissingNode>();
    m->id = skipped.ID;
    m->url = skipped.Address;
    ctx->missing_.push_back(std::move(m));
  }

  std::vector<NodePtr> down;
  std::optional<base::Error> lastErr;
  for (const NodePtr& node : active) {
    auto st = ctx->client_->GetNodeStateContext(drovelkit::Context::Background(), {node});
    // A request that fails on its node is tried on the others, so a state can
    // come from another node: only the node's own state counts as its answer.
    if (st && !node->Identifier().empty() && st->Identity != node->Identifier()) {
      st = base::Failf("node {} did not answer its state request (node ID {} answered)", node->GetURL(), st->Identity);
    }
    if (!st) {
      base::WriteStdout(
          fmt::format("WARNING: skipping down node in bootstrap: {}\n{}\n", node->GetURL(), st.error().message()));
      down.push_back(node);
      auto m = std::make_unique<clusterContext::MissingNode>();
      m->id = node->Identifier();
      m->url = node->GetURL();
      ctx->missing_.push_back(std::move(m));
      lastErr = st.error();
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
    // A node that answered with a state we cannot use did answer: say why.
    if (lastErr && lastErr->Is(drovelkit::kUndecodableState)) return base::Fail(*lastErr);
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

int64_t clusterContext::noteMissingOwners(std::string_view uuid, std::string_view metric) const {
  if (missing_.empty()) return 0;
  auto owners = client_->LocateMetric(uuid, metric);
  if (!owners) return 0;
  int64_t missed = 0;
  for (const auto& m : missing_) {
    if (m->id.empty()) continue;
    for (const auto& owner : *owners) {
      if (owner.ID == m->id) {
        m->metrics.fetch_add(1);
        ++missed;
        break;
      }
    }
  }
  return missed;
}

std::vector<std::pair<std::string, int64_t>> clusterContext::missingReplicas() const {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& m : missing_) {
    if (int64_t n = m->metrics.load(); n > 0) out.emplace_back(m->url, n);
  }
  return out;
}

std::vector<std::string> clusterContext::topologyNodeIDs() const {
  std::vector<std::string> ids;
  if (auto topo = client_->CachedTopology()) {
    for (const auto& n : topo->Nodes) ids.emplace_back(n.ID);
  }
  for (const NodePtr& n : client_->ListActiveNodes()) ids.push_back(n->Identifier());
  for (const NodePtr& n : client_->ListInactiveNodes()) ids.push_back(n->Identifier());
  for (const auto& s : client_->ListSkippedNodes()) ids.push_back(s.ID);
  for (const auto& [node, st] : state_) ids.push_back(st.Identity);
  std::erase(ids, std::string());
  return ids;
}

void sortMetrics(std::vector<drovelkit::FindTagsItem>& metrics) {
  // std::string compares bytes as unsigned char (char_traits<char>::lt).
  std::stable_sort(metrics.begin(), metrics.end(),
                   [](const drovelkit::FindTagsItem& a, const drovelkit::FindTagsItem& b) {
                     if (int c = a.MetricName.compare(b.MetricName); c != 0) return c < 0;
                     return a.UUID < b.UUID;
                   });
}

base::Result<std::vector<drovelkit::FindTagsItem>> readMetricLocators(const std::string& path) {
  // A folder opens as a stream that reads nothing: name it for what it is.
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) return base::Failf("read {}: is a directory", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Failf("read {}: {}", path, std::strerror(errno));
  std::string body = std::move(ss).str();
  std::vector<drovelkit::FindTagsItem> items;
  // Where the reader stood when it gave up, so that a malformed file can be
  // mended by hand.
  std::optional<size_t> failedAt;
  auto r = drovelkit::decodeJSON(&body, [&](simdjson::ondemand::document& doc) {
    auto read = drovelkit::ReadFindTagsItems(doc, items);
    if (!read) {
      auto at = doc.current_location();
      if (!at.error() && at.value() >= body.data() && at.value() <= body.data() + body.size()) {
        failedAt = static_cast<size_t>(at.value() - body.data());
      }
    }
    return read;
  });
  if (!r) {
    if (!failedAt) return base::Failf("{} (metric locators file {})", r.error().message(), path);
    size_t line = 1, column = 1;
    for (size_t i = 0; i < *failedAt; ++i) {
      if (body[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return base::Failf("{} (metric locators file {}, line {}, column {}, byte {})", r.error().message(), path, line,
                       column, *failedAt);
  }
  return items;
}

base::Result<std::vector<drovelkit::FindTagsItem>> clusterContext::findAllMetrics(const MetricListing& how) const {
  std::vector<drovelkit::FindTagsItem> metrics;
  if (!how.locatorsFile.empty()) {
    base::WriteStdout(fmt::format("using metric locators JSON file {}\n", how.locatorsFile));
    auto items = readMetricLocators(how.locatorsFile);
    if (!items) return base::Fail(std::move(items.error()));
    metrics = std::move(*items);
    base::WriteStdout(fmt::format("  found {} metrics\n", metrics.size()));
  } else {
    base::WriteStdout(fmt::format("finding metrics before timestamp {}\n", how.endTimestamp));
    drovelkit::FindTagsOptions fo;
    fo.Start = std::chrono::system_clock::time_point(std::chrono::seconds(how.startTimestamp));
    fo.End = std::chrono::system_clock::time_point(std::chrono::seconds(how.endTimestamp));
    fo.Activity = 0;
    fo.Latest = 0;
    fo.CountOnly = 0;
    fo.Limit = -1;
    auto found = client_->FindTags(how.account, "and(__name:*)", fo);
    if (!found) return base::Fail(std::move(found.error()));
    if (found->Items.empty())
      return base::Failf("no metrics found on {} for account ID {}", how.sourceName, how.account);
    base::WriteStdout(fmt::format("  found {} metrics\n", found->Items.size()));
    metrics = std::move(found->Items);
  }
  sortMetrics(metrics);
  return metrics;
}

}  // namespace engine
