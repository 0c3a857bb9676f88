// A migration into another account from a source that stores NNTBS blocks:
// the source's rollup buffers name the source account, and the destination
// must still list every metric under the destination account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"

namespace {

using ::testing::HasSubstr;

TEST(Account, NntbsSourceMigratesIntoAnotherAccount) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=3", "--cluster", "name=dst store=nntbs nodes=2",
                       "--seed",
                       "cluster=src account=7 seed=5 end=1790000000 span=6h interval=1m text_interval=30m numeric=4 "
                       "text=1 rollup_only=2 checks=2"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::vector<std::string> args{"--src",  sim.url("src"), "--src-id",  "7",
                                      "--dest", sim.url("dst"), "--dest-id", "5"};

  auto migrated = e2e::Run(QUARNELMIGRATE_BIN, args);
  ASSERT_EQ(migrated.status, 0) << migrated.err << migrated.out;
  EXPECT_THAT(migrated.out, HasSubstr("  nntbs "));

  auto verified = e2e::Run(QUARNELVERIFY_BIN, args);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, ::testing::Not(HasSubstr("MISSING")));
  EXPECT_THAT(verified.out, ::testing::ContainsRegex("\nverified [1-9][0-9]* metrics in "));
}

}  // namespace
