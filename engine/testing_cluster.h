// Test support: a cluster of loopback nodes that answer what connect asks
// (statistics, topology, state), plus the routes a test adds, and a connected
// context on it. Included only by test programs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drovelkit/testing_server.h"
#include "engine/cluster_context.h"

namespace engine::testing {

class FakeCluster {
 public:
  // Routes of node `index`, added before it starts.
  using Routes = std::function<void(size_t index, httplib::Server& server)>;

  // `n` nodes named n0, n1, ... of which `writeCopies` own each metric. The
  // state lists `rollups` as numeric and histogram periods, and an NNTBS
  // store unless `nnt`.
  FakeCluster(size_t n, int writeCopies, Routes routes, bool nnt = false, std::string rollups = "60,300") {
    for (size_t i = 0; i < n; ++i) {
      auto s = std::make_unique<drovelkit::testing::TestServer>(fmt::format("n{}", i));
      const std::string id = fmt::format("n{}", i);
      s->server().Get("/stats.json", [id](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"identity":{"_type":"s","_value":")" + id +
                            R"("},"topology":{"current":{"_value":"t1"}},"semver":{"_value":"1.0.0"}})",
                        "application/json");
      });
      s->server().Get("/topology/xml/t1", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard l(mu_);
        res.set_content(doc_, "text/xml");
      });
      s->server().Get("/state", [this, id, i, nnt, rollups](const httplib::Request&, httplib::Response& res) {
        std::string identity = id;
        {
          std::lock_guard l(mu_);
          if (i < stateIdentity_.size() && !stateIdentity_[i].empty()) identity = stateIdentity_[i];
        }
        std::string body = R"({"identity":")" + identity + R"(","current":"t1","nnt":{"rollups":[)" + rollups +
                           R"(]},"histogram":{"rollups":[)" + rollups + "]}";
        if (!nnt) body += R"(,"nntbs":{"rollups":[)" + rollups + "]}";
        res.set_content(body + "}", "application/json");
      });
      if (routes) routes(i, s->server());
      s->Start();
      servers_.push_back(std::move(s));
    }
    std::string doc = fmt::format(R"(<nodes write_copies="{}">)", writeCopies);
    for (size_t i = 0; i < n; ++i) {
      doc += fmt::format(R"(<node id="n{}" address="127.0.0.1" port="1" apiport="{}" weight="32"/>)", i,
                         servers_[i]->port());
    }
    std::lock_guard l(mu_);
    doc_ = doc + "</nodes>";
  }

  std::string url(size_t i = 0) const { return servers_[i]->url(); }
  drovelkit::testing::TestServer& node(size_t i) { return *servers_[i]; }
  size_t size() const { return servers_.size(); }

  // The topology names node `i` at this address instead of 127.0.0.1.
  void SetTopologyAddress(size_t i, const std::string& address) {
    std::lock_guard l(mu_);
    const std::string from = fmt::format(R"(<node id="n{}" address="127.0.0.1")", i);
    const std::string to = fmt::format(R"(<node id="n{}" address="{}")", i, address);
    if (auto at = doc_.find(from); at != std::string::npos) doc_.replace(at, from.size(), to);
  }

  // Node `i` answers its state request with this identity.
  void SetStateIdentity(size_t i, std::string identity) {
    std::lock_guard l(mu_);
    if (stateIdentity_.size() <= i) stateIdentity_.resize(i + 1);
    stateIdentity_[i] = std::move(identity);
  }

  // The requests node `i` got for `method` on paths starting with `prefix`.
  std::vector<drovelkit::testing::Seen> Seen(size_t i, const std::string& method, const std::string& prefix) {
    std::vector<drovelkit::testing::Seen> out;
    for (auto& s : servers_[i]->Requests()) {
      if (s.method == method && s.path.starts_with(prefix)) out.push_back(std::move(s));
    }
    return out;
  }

  // A context connected through node 0.
  std::unique_ptr<clusterContext> Connect() {
    auto ctx = connect(url(0), ConnectSettings{.timeoutNs = 10'000'000'000});
    if (!ctx) return nullptr;
    return std::move(*ctx);
  }

 private:
  std::mutex mu_;
  std::string doc_;
  std::vector<std::string> stateIdentity_;
  std::vector<std::unique_ptr<drovelkit::testing::TestServer>> servers_;
};

}  // namespace engine::testing
