/*
 * Checks the merging rules of Series::Put, the joining and rebuilding of activity ranges, and the
 * copy on write of NodeStore, each through its public results.
 */
#include "sim/store.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using StoredSamples = std::vector<std::pair<int64_t, std::optional<double>>>;

TEST(Series, PutKeepsTimeOrderAndLetsTheNewerSampleWin) {
  struct Case {
    const char* name;
    StoredSamples first, second;
    std::vector<int64_t> times;
    std::vector<std::optional<double>> values;
  };
  // Each case puts two batches in turn; an empty first batch leaves the second to show how
  // duplicates within one batch are settled.
  const Case cases[] = {
      {"append", {{1, 1.0}, {2, 2.0}}, {{3, 3.0}}, {1, 2, 3}, {1.0, 2.0, 3.0}},
      {"interleave", {{1, 1.0}, {3, 3.0}}, {{2, 2.0}, {4, 4.0}}, {1, 2, 3, 4}, {1.0, 2.0, 3.0, 4.0}},
      {"replace", {{1, 1.0}, {2, 2.0}}, {{2, std::nullopt}}, {1, 2}, {1.0, std::nullopt}},
      {"unsorted batch, later duplicate wins", {}, {{5, 1.0}, {2, 2.0}, {5, 3.0}}, {2, 5}, {2.0, 3.0}},
      {"in order but for a repeated time", {}, {{1, 1.0}, {2, 2.0}, {2, 3.0}}, {1, 2}, {1.0, 3.0}},
      {"before everything", {{10, 1.0}}, {{1, 0.5}}, {1, 10}, {0.5, 1.0}},
  };
  for (const auto& c : cases) {
    Series<std::optional<double>> s;
    s.Put(c.first);
    s.Put(c.second);
    EXPECT_EQ(s.times, c.times) << c.name;
    EXPECT_EQ(s.values, c.values) << c.name;
  }
}

TEST(Activity, RangesCloserThanADayJoin) {
  MetricData d;
  d.AddActivity(100, 200);
  // Starts exactly one gap after the previous end, the largest distance that still joins.
  d.AddActivity(200 + kActivityGapSeconds, 300 + kActivityGapSeconds);    // joins
  d.AddActivity(10 * kActivityGapSeconds, 10 * kActivityGapSeconds + 5);  // apart
  ASSERT_EQ(d.activity.size(), 2u);
  EXPECT_EQ(d.activity[0], std::make_pair(int64_t{100}, 300 + kActivityGapSeconds));

  MetricData r;
  // The sample without a value counts as activity too: 5000 and 9000 ms become the single range 5
  // to 9.
  r.raw.Put({{5000, 1.0}, {9000, std::nullopt}});
  Block b;
  b.data.fill(Datum::Absent());
  // Changing the type is enough to make entry 2 count, though its number is still zero; the other
  // entries stay absent and add nothing.
  b.data[2].value_type = 5;
  b.data[2].has_value = true;
  r.rollups[60].blocks[127 * 60 * 1000] = b;
  r.RebuildActivity();
  ASSERT_EQ(r.activity.size(), 2u);
  EXPECT_EQ(r.activity[0], std::make_pair(int64_t{5}, int64_t{9}));
  // 7620000 + 120 = 7620120, so the one-minute entry ends at 7620179, more than a day after second
  // 9 and hence a range of its own.
  const int64_t t = 127 * 60 * 1000 + 2 * 60;
  EXPECT_EQ(r.activity[1], std::make_pair(t, t + 59));
  EXPECT_EQ(r.activity_rebuilds, 1u);
}

TEST(NodeStore, SharedDataIsCopiedOnWrite) {
  NodeStore a, b;
  MetricKey key{"u", "m"};
  auto shared = std::make_shared<MetricData>();
  shared->raw.Put({{1, 1.0}});
  a.PutShared(key, shared);
  b.PutShared(key, shared);
  // Drops the test's own reference, leaving the two stores and then the snapshot as holders.
  shared.reset();
  auto before = b.Get(key);
  a.Mutate(key, [](MetricData& d) { d.raw.Put({{2, 2.0}}); });
  EXPECT_EQ(a.Get(key)->raw.size(), 2u);
  EXPECT_EQ(b.Get(key)->raw.size(), 1u);
  EXPECT_EQ(before->raw.size(), 1u);
  // A snapshot held by a reader does not change under a later write either.
  auto held = a.Get(key);
  // The held snapshot alone forces this copy, since a stopped sharing with b at its first write.
  a.Mutate(key, [](MetricData& d) { d.raw.Put({{3, 3.0}}); });
  EXPECT_EQ(held->raw.size(), 2u);
  EXPECT_EQ(a.Get(key)->raw.size(), 3u);
}

}  // namespace
}  // namespace sim
