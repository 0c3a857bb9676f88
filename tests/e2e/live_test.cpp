// A live account: quarnelsim's writer keeps appending to the source while
// migrations run, until it is stopped.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/testing.h"
#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Live, TheWriterKeepsTheSourceGrowingUntilItIsStopped) {
  e2e::SimProcess sim(e2e::LiveClusters("nnt"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const size_t seeded = e2e::SourceMetrics(sim).size();

  // A migration that runs while the writer writes succeeds.
  auto during = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim));
  ASSERT_EQ(during.status, 0) << during.err << during.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_GT(e2e::SourceMetrics(sim).size(), seeded);

  auto stopped = sim::testing::Send(sim.url("src"), "DELETE", "/_sim/live?cluster=src");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_THAT(stopped.body, HasSubstr("\"id\":1,"));
  const size_t after = e2e::SourceMetrics(sim).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(e2e::SourceMetrics(sim).size(), after);

  // The source no longer changes: a run that ends after the writer stopped
  // leaves the destination holding all of it.
  const std::string end = std::to_string(NowSeconds() + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto last = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--end-ts", end}));
  ASSERT_EQ(last.status, 0) << last.err << last.out;
  auto verify = e2e::Run(QUARNELVERIFY_BIN, e2e::MigrateArgs(sim, {"--end-ts", end}));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr(" 0 different, 0 missing, 0 unreadable, "));
  EXPECT_THAT(verify.out, HasSubstr("; no differences"));
}

}  // namespace
