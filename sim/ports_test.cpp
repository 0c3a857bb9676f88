// A node's port: taken again at once by a cluster started anew, never shared
// with another live server, refusing connections while the node is down.
#include <gtest/gtest.h>

#include "sim/cluster.h"
#include "sim/serve.h"
#include "sim/testing.h"

namespace sim {
// A namespace of its own: a unity build puts this file beside others
// whose file-local helpers have the same names.
namespace ports_test {
namespace {

using testing::Get;

TEST(Ports, ClusterStartedAgainAtOnceOnItsPorts) {
  ClusterSettings s;
  s.name = "again";
  auto first = Cluster::Start(s, Serve);
  ASSERT_TRUE(first) << first.error().message();
  for (size_t i = 0; i < (*first)->size(); ++i) {
    s.ports.push_back((*first)->node(i).port());
    // Each request on a connection the node closes, which lingers on its
    // port after the node has stopped.
    ASSERT_EQ(Get((*first)->node(i).url(), "/state").status, 200);
  }
  first->reset();  // as its process would end
  auto again = Cluster::Start(s, Serve);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Get((*again)->node(0).url(), "/state").status, 200);
}

TEST(Ports, NeverSharedWithAnotherServer) {
  ClusterSettings s;
  s.name = "owner";
  auto owner = Cluster::Start(s, Serve, {*ParseFaultSpec("kind=down node=1")});
  ASSERT_TRUE(owner) << owner.error().message();
  ASSERT_EQ(Get((*owner)->node(0).url(), "/state").status, 200);
  for (size_t i : {0, 1}) {  // a node up, a node down
    ClusterSettings other;
    other.name = "intruder";
    other.nodes = 1;
    other.ports = {(*owner)->node(i).port()};
    auto intruder = Cluster::Start(other, Serve);
    ASSERT_FALSE(intruder) << "node " << i << "'s port taken";
    EXPECT_NE(intruder.error().message().find("Address already in use"), std::string::npos);
  }
  auto refused = Get((*owner)->node(1).url(), "/state");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Connection");
  (*owner)->ClearFaults();
  EXPECT_EQ(Get((*owner)->node(1).url(), "/state").status, 200);
}

}  // namespace
}  // namespace ports_test
}  // namespace sim
