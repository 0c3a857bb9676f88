// The tool's requests through an HTTP proxy on loopback (tinyproxy), chosen
// by HTTP_PROXY or http_proxy and skipped for the hosts NO_PROXY names. The
// proxy's own log shows which requests it carried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using namespace std::chrono_literals;

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground from a configuration of its own in a temporary
// directory, listening on 127.0.0.1, logging every request it forwards;
// stopped by its process id.
class Tinyproxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  bool Start() {
    if (::access(kBinary, X_OK) != 0) return false;
    char dir[] = "/tmp/e2e-proxy-XXXXXX";
    if (!mkdtemp(dir)) return false;
    dir_ = dir;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = e2e::FreePort();
      const std::string conf = dir_ + "/tinyproxy.conf";
      std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 32\n"
                          << "LogLevel Info\nLogFile \"" << dir_ << "/tinyproxy.log\"\n";
      proc_ = std::make_unique<e2e::Child>(kBinary, std::vector<std::string>{"-d", "-c", conf});
      for (int i = 0; i < 300 && proc_->ok(); ++i) {
        if (Accepts(port_)) return true;
        std::this_thread::sleep_for(10ms);
      }
      Stop();  // the port was taken meanwhile, or it did not start: again
    }
    return false;
  }

  void Stop() {
    if (proc_) {
      proc_->Kill(SIGTERM);
      proc_->Wait();
      proc_.reset();
    }
  }

  ~Tinyproxy() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The URLs of the requests it forwarded, in order: "GET http://...".
  std::vector<std::string> Requests() const {
    std::ifstream in(dir_ + "/tinyproxy.log");
    std::stringstream s;
    s << in.rdbuf();
    static const std::regex request(": Request \\(file descriptor [0-9]+\\): ([A-Z]+ [^ ]+) HTTP/");
    std::vector<std::string> out;
    for (const auto& line : e2e::Lines(s.str())) {
      std::smatch m;
      if (std::regex_search(line, m, request)) out.push_back(m[1]);
    }
    return out;
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<e2e::Child> proc_;
};

// No proxy setting of the environment the tests run in leaks into the runs.
e2e::EnvChanges NoProxySettings() {
  return {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"};
}

e2e::EnvChanges With(e2e::EnvChanges base, const e2e::EnvChanges& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

uint64_t Answered(const e2e::SimProcess& sim) {
  return e2e::TotalRequests(sim, "src") + e2e::TotalRequests(sim, "dst");
}

// How many of the proxy's requests from index `from` on were `method`
// requests to a node of `cluster`.
size_t ToCluster(const e2e::SimProcess& sim, const std::vector<std::string>& requests, size_t from,
                 const std::string& method, const std::string& cluster) {
  size_t n = 0;
  for (size_t i = from; i < requests.size(); ++i) {
    for (int node = 0; node < 3; ++node) n += requests[i].starts_with(method + " " + sim.url(cluster, node) + "/");
  }
  return n;
}

TEST(Proxy, RequestsGoThroughTheProxyUnlessNoProxyNamesTheHost) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << "tinyproxy did not start";
  e2e::SimProcess sim({"--cluster", "name=src nodes=3 store=nnt", "--cluster", "name=dst nodes=3 store=nntbs", "--seed",
                       "cluster=src account=7 seed=4 span=1h numeric=3 text=2 histogram=0 numeric_histogram=0 "
                       "numeric_text=0 rollup_only=0 checks=2 special=false"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto args = e2e::MigrateArgs(sim);

  // HTTP_PROXY: every request the clusters answered came through the proxy,
  // reads and writes of both clusters alike.
  auto run = e2e::Run(QUARNELMIGRATE_BIN, args, With(NoProxySettings(), {"HTTP_PROXY=" + proxy.url()}));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  auto seen = proxy.Requests();
  EXPECT_EQ(seen.size(), Answered(sim));
  EXPECT_GT(ToCluster(sim, seen, 0, "GET", "src"), 0u);
  EXPECT_GT(ToCluster(sim, seen, 0, "GET", "dst"), 0u);
  EXPECT_GT(ToCluster(sim, seen, 0, "POST", "dst"), 0u);

  // http_proxy, the lower-case form: quarnelverify's requests as well.
  uint64_t before = Answered(sim);
  size_t from = seen.size();
  auto verify = e2e::Run(QUARNELVERIFY_BIN, args, With(NoProxySettings(), {"http_proxy=" + proxy.url()}));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  seen = proxy.Requests();
  EXPECT_EQ(seen.size() - from, Answered(sim) - before);
  EXPECT_GT(seen.size(), from);

  // NO_PROXY naming the host: nothing goes through the proxy.
  before = Answered(sim);
  from = seen.size();
  auto direct = e2e::Run(QUARNELMIGRATE_BIN, args,
                         With(NoProxySettings(), {"HTTP_PROXY=" + proxy.url(), "NO_PROXY=localhost,127.0.0.1"}));
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_GT(Answered(sim), before);
  EXPECT_EQ(proxy.Requests().size(), from);

  // NO_PROXY naming the source's nodes by port: only the destination's
  // requests go through the proxy.
  std::string srcNodes;
  for (int i = 0; i < 3; ++i) srcNodes += (i ? "," : "") + sim.url("src", i).substr(7);  // "127.0.0.1:port"
  const uint64_t dstBefore = e2e::TotalRequests(sim, "dst");
  auto split = e2e::Run(QUARNELMIGRATE_BIN, args,
                        With(NoProxySettings(), {"http_proxy=" + proxy.url(), "no_proxy=" + srcNodes}));
  EXPECT_EQ(split.status, 0) << split.err;
  seen = proxy.Requests();
  ASSERT_GT(seen.size(), from);
  EXPECT_EQ(ToCluster(sim, seen, from, "GET", "src"), 0u);
  EXPECT_GT(ToCluster(sim, seen, from, "POST", "dst"), 0u);
  EXPECT_EQ(seen.size() - from, e2e::TotalRequests(sim, "dst") - dstBefore);
}

}  // namespace
