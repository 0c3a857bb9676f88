// Test support: quarnelsim clusters whose nodes sit behind HTTP/2 TLS fronts
// (nghttpx, one per node), the topology naming the fronts' ports, so that
// clients following the topology reach every node through its front.
// Included only by test and benchmark programs.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/quarnelsim.h"
#include "tests/h2_front.h"
#include "tests/tls_certs.h"

namespace e2e {

class FrontedClusters {
 public:
  // `clusters`: "name=N ..." specs of three nodes each; `extra`: further
  // quarnelsim arguments (seeds). A front's port is chosen before
  // quarnelsim starts, which may take it meanwhile for one of its own
  // nodes: then everything starts again, up to three times.
  FrontedClusters(const testing_tls::CertSet& certs, const std::vector<std::string>& clusters,
                  const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      error_.clear();
      fronts_.clear();
      sim_.reset();
      ports_.clear();
      std::vector<std::string> args;
      for (const std::string& spec : clusters) {
        const std::string name = spec.substr(5, spec.find(' ') - 5);
        auto& p = ports_[name];
        for (int i = 0; i < 3; ++i) p.push_back(testing_ports::UnusedLoopbackPort());
        args.insert(args.end(), {"--cluster", fmt::format("{} api_ports={},{},{}", spec, p[0], p[1], p[2])});
      }
      args.insert(args.end(), extra.begin(), extra.end());
      sim_ = std::make_unique<SimProcess>(args);
      if (!sim_->ok()) {
        error_ = "quarnelsim: " + sim_->error();
        return;
      }
      for (const SimNode& n : sim_->nodes()) {
        const int own = std::stoi(n.url.substr(n.url.rfind(':') + 1));
        fronts_.push_back(
            std::make_unique<testing_h2::Front>(certs, ports_[n.cluster][static_cast<size_t>(n.index)], own));
        if (!fronts_.back()->error().empty()) {
          error_ = fronts_.back()->error();
          break;
        }
      }
      // A missing nghttpx does not come with the next attempt.
      if (error_.empty() || error_.find("not found") != std::string::npos) return;
    }
  }

  const std::string& error() const { return error_; }
  SimProcess& sim() { return *sim_; }
  // The front of node `index` of `cluster`.
  std::string url(const std::string& cluster, int index = 0) const {
    return fmt::format("https://127.0.0.1:{}", ports_.at(cluster)[static_cast<size_t>(index)]);
  }

 private:
  std::unique_ptr<SimProcess> sim_;
  std::vector<std::unique_ptr<testing_h2::Front>> fronts_;
  std::map<std::string, std::vector<int>> ports_;
  std::string error_;
};

}  // namespace e2e
