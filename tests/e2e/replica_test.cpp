// Runs that cannot be complete or must not start: a destination owner down
// when the tool connects (its rollups are owed, the run ends with status 2),
// and a destination that is the source account itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kReplicaSeed =
    "cluster=src account=7 seed=5 span=2h interval=1m text_interval=30m numeric=4 text=1 histogram=1 "
    "numeric_histogram=0 numeric_text=1 rollup_only=1 checks=2 special=false";

TEST(MissingReplicas, DestinationOwnerDownAtStartEndsWithStatus2UntilMigratedAgain) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed",
                       kReplicaSeed, "--fault", "kind=down cluster=dst node=1 start=0s end=4s"});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string down = sim.url("dst", 1);
  auto run = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim), e2e::FastSleep(0.1));
  ASSERT_EQ(run.status, 2) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("WARNING: skipping down node in bootstrap: " + down + "\n"));
  // The warning follows the summary and names the node as the bootstrap
  // warning does.
  std::smatch m;
  const std::regex tail("\nmigrated [0-9]+ metrics in [^\n]+\nWARNING: rollups of ([0-9]+) metrics not written to " +
                        std::regex_replace(down, std::regex(R"([.:/])"), R"(\$&)") +
                        R"( \(down at start\); migrate them again when it is back\n$)");
  ASSERT_TRUE(std::regex_search(run.out, m, tail)) << run.out;
  EXPECT_GT(std::stoi(m[1]), 0);

  // Once the node is back, a second run completes and the copy verifies.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(4500));
  run = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim), e2e::FastSleep(0.1));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("WARNING")));
  auto verify = e2e::Run(QUARNELVERIFY_BIN, e2e::MigrateArgs(sim));
  EXPECT_EQ(verify.status, 0) << verify.out;
}

TEST(SameAccount, SourceAsDestinationIsRefusedBeforeAnyRead) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--seed", kReplicaSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  // The same node, or another node of the same cluster, with the same account.
  for (int node : {0, 2}) {
    auto run = e2e::Run(QUARNELMIGRATE_BIN, {"--src", sim.url("src"), "--src-id", "7", "--dest", sim.url("src", node)});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.err, "ERROR: source and destination are the same account of the same cluster\n");
    EXPECT_THAT(run.out, Not(HasSubstr("finding metrics")));
  }
  // Another account of the same cluster is a migration like any other.
  auto other = e2e::Run(QUARNELMIGRATE_BIN, {"--src", sim.url("src"), "--src-id", "7", "--dest", sim.url("src", 1),
                                             "--dest-id", "8", "--dry-run"});
  EXPECT_EQ(other.status, 0) << other.err << other.out;
}

}  // namespace
