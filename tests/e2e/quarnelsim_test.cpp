// quarnelsim as a program: start, node lines, every endpoint reachable, stop.
#include <signal.h>

#include <gtest/gtest.h>

#include "sim/testing.h"
#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"

namespace {

using sim::testing::Get;

TEST(Quarnelsim, DemoClustersAnswerEveryReadAndStopOnSIGTERM) {
  e2e::SimProcess p({"--demo", "--fault", "kind=status cluster=dest node=2 path=/state count=1 status=500"});
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(p.nodes().size(), 6u);
  // Six node lines, indexes 0 to 5, come first, so index 6 is the first seeded line. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(p.lines()[6].rfind("seeded source 1 ", 0), 0u) << p.lines()[6];

  for (const auto& n : p.nodes()) {
    auto state = Get(n.url, "/state");
    if (n.cluster == "dest" && n.index == 2) {
      EXPECT_EQ(state.status, 500);  // the fault from the command line
      // The fault has count=1, so the first read used it up and this one must succeed.
      state = Get(n.url, "/state");
    }
    ASSERT_EQ(state.status, 200) << n.url;
    EXPECT_NE(state.body.find("\"identity\":\"" + n.id + "\""), std::string::npos);
    EXPECT_EQ(state.body.find("\"nntbs\"") != std::string::npos, n.cluster == "dest");
    auto topo = Get(n.url, "/topology/xml/" + state.Header("X-Topo-0"));
    EXPECT_EQ(topo.status, 200);
    // The topology must mention the node's port, the part of its URL after the last colon.
    EXPECT_NE(topo.body.find(n.url.substr(n.url.rfind(':') + 1)), std::string::npos);
  }
  const std::string src = p.url("source", 1);
  auto found = Get(src, "/find/1/tags?query=and(__name%3A*)&activity=1&latest=1");
  ASSERT_EQ(found.status, 200);
  // "seeded source 1 " is 16 characters long, so the rest of that line must equal the header's
  // count exactly.
  EXPECT_EQ(found.Header("X-Drovel-Search-Result-Count"), p.lines()[6].substr(16));
  auto stats = Get(src, "/_sim/stats");
  EXPECT_NE(stats.body.find("\"name\":\"dest\""), std::string::npos);  // every cluster of the process

  // A zero status shows that the program handled SIGTERM and exited normally; death by a signal
  // would give -1.
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_FALSE(Get(src, "/state").ok);  // the ports are closed
}

TEST(Quarnelsim, StopsByItselfAndRefusesBadSettings) {
  auto timed = e2e::Run(QUARNELSIM_BIN, {"--cluster", "name=one nodes=1", "--duration", "200ms"});
  EXPECT_EQ(timed.status, 0);
  EXPECT_EQ(timed.out.rfind("node one 0 ", 0), 0u) << timed.out;
  // The newlines on both sides require "ready" to be a whole line after the node line.
  EXPECT_NE(timed.out.find("\nready\n"), std::string::npos);

  // Zero lies just below the accepted range of 1 to 256. The whole of standard error is compared,
  // so extra output fails too.
  auto bad = e2e::Run(QUARNELSIM_BIN, {"--cluster", "name=one nodes=0"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "ERROR: --cluster \"name=one nodes=0\": cluster one: nodes must be 1 to 256, not 0\n");
  auto unknown = e2e::Run(QUARNELSIM_BIN, {"--seed", "cluster=nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "ERROR: seed for unknown cluster nope\n");
}

}  // namespace
