// The cluster client against a substitute cluster: discovery, the topology it
// compiles and the owners it computes agree with the nodes.
#include <gtest/gtest.h>

#include "drovelkit/client.h"
#include "drovelkit/config.h"
#include "sim/cluster.h"
#include "sim/serve.h"

namespace sim {
namespace {

// Checks that three views of placement agree: the cluster's own owner list, the one the client
// computes from the discovered topology, and the one a node returns when asked. The lists are
// compared as ordered vectors, so the order of the owners counts too.
TEST(Client, DiscoversTheClusterAndPlacesMetricsAsTheNodesDo) {
  ClusterSettings s;
  s.name = "placed";
  s.nodes = 5;
  // Uneven weights and mixed sides make the placement depend on both settings; equal nodes would
  // not show a client that ignored one of them.
  s.weights = {16, 32, 8, 64, 1};
  s.sides = {1, 2, 1, 2, 0};
  s.write_copies = 3;
  auto c = Cluster::Start(s, Serve);
  ASSERT_TRUE(c) << c.error().message();
  Cluster& cluster = **c;

  // Only node 3 is configured, so the other four active nodes must come from discovery. The
  // configured node is expected first in the list.
  auto cfg = drovelkit::NewConfig({cluster.node(3).url()});
  ASSERT_TRUE(cfg);
  (*cfg)->SetDiscover(true);
  auto client = drovelkit::NewClient(**cfg);
  ASSERT_TRUE(client) << client.error().message();
  auto active = (*client)->ListActiveNodes();
  ASSERT_EQ(active.size(), 5u);
  EXPECT_EQ(active[0]->Identifier(), cluster.node(3).id());
  for (const auto& n : active) {
    bool known = false;
    for (size_t i = 0; i < cluster.size(); ++i) {
      // Identifier and URL must match on the same node, so a mix-up between two nodes does not
      // pass.
      known |= n->Identifier() == cluster.node(i).id() && n->GetURL() == cluster.node(i).url();
    }
    EXPECT_TRUE(known) << n->GetURL();
  }
  EXPECT_EQ((*client)->CurrentTopology(), cluster.hash());

  for (int k = 0; k < 50; ++k) {
    // Two hex digits complete the UUID's last group, so each k gives a distinct, well-formed UUID.
    const std::string uuid = "0E4F7A76-1B7E-4A63-9B44-7E6DE1F7C3" + fmt::format("{:02X}", k);
    const std::string name = fmt::format("metric/{}|ST[k:{}]", k, k);
    std::vector<std::string> want;
    for (int i : cluster.Owners(uuid, name)) want.push_back(cluster.node(static_cast<size_t>(i)).id());
    EXPECT_EQ((*client)->FindMetricNodeIDs(uuid, name), want) << k;
    // Asking a node gives the same list.
    std::string escaped;
    // The name goes to the node escaped: "metric/7|ST[k:7]" becomes "metric%2F7%7CST%5Bk%3A7%5D".
    for (char ch : name)
      escaped += (ch == '/' || ch == '|' || ch == '[' || ch == ']' || ch == ':')
                     ? fmt::format("%{:02X}", static_cast<unsigned char>(ch))
                     : std::string(1, ch);
    auto remote = (*client)->LocateMetricRemote(uuid, escaped, active[1]);
    ASSERT_TRUE(remote) << remote.error().message();
    std::vector<std::string> got;
    for (const auto& n : *remote) got.push_back(n.ID);
    EXPECT_EQ(got, want) << k;
  }
}

}  // namespace
}  // namespace sim
