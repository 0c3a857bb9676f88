// The NNT conversion checked against data that never went through it: the
// same account seeded once as NNT files and once as NNTBS blocks, each copied
// into a destination of its own; the two destinations must hold the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Seed(const std::string& cluster) {
  return "cluster=" + cluster +
         " account=7 seed=11 end=1790000000 span=6h interval=1m text_interval=30m numeric=5 text=2 histogram=1 "
         "numeric_histogram=1 numeric_text=1 rollup_only=2 checks=3 special=true";
}

std::vector<std::string> Args(const std::string& src, const std::string& dst) {
  return {"--src", src, "--src-id", "7", "--dest", dst, "--dest-id", "7"};
}

TEST(Converter, NntAndNntbsSourcesGiveTheSameDestination) {
  e2e::SimProcess sim({"--cluster", "name=nnt store=nnt nodes=3", "--cluster", "name=nntbs store=nntbs nodes=3",
                       "--cluster", "name=fromnnt store=nntbs nodes=3", "--cluster",
                       "name=fromnntbs store=nntbs nodes=2", "--seed", Seed("nnt"), "--seed", Seed("nntbs")});
  ASSERT_TRUE(sim.ok()) << sim.error();

  auto converted = e2e::Run(QUARNELMIGRATE_BIN, Args(sim.url("nnt"), sim.url("fromnnt")));
  ASSERT_EQ(converted.status, 0) << converted.err << converted.out;
  EXPECT_THAT(converted.out, HasSubstr("  nnt -> nntbs "));
  auto copied = e2e::Run(QUARNELMIGRATE_BIN, Args(sim.url("nntbs"), sim.url("fromnntbs")));
  ASSERT_EQ(copied.status, 0) << copied.err << copied.out;
  EXPECT_THAT(copied.out, Not(HasSubstr("nnt -> nntbs")));

  // Both sides of this comparison store NNTBS: the converter is not involved.
  auto same = e2e::Run(QUARNELVERIFY_BIN, Args(sim.url("fromnntbs"), sim.url("fromnnt")));
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_THAT(same.out, Not(HasSubstr("DIFF")));
  EXPECT_THAT(same.out, Not(HasSubstr("source NNT converted")));
  EXPECT_THAT(same.out, ::testing::ContainsRegex("\nverified [1-9][0-9]* metrics in "));
}

}  // namespace
