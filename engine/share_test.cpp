#include "engine/share.h"

#include <gtest/gtest.h>

#include <map>

namespace engine {
namespace {

TEST(IntersectRollups, KeepsSecondListsOrderAndRepeats) {
  EXPECT_EQ(intersectRollups({60, 300}, {300, 60, 3600}), (std::vector<uint64_t>{300, 60}));
  EXPECT_EQ(intersectRollups({60}, {60, 60, 300}), (std::vector<uint64_t>{60, 60}));
  EXPECT_TRUE(intersectRollups({}, {60}).empty());
  EXPECT_EQ(formatRollups({60, 300, 1800}), "[60 300 1800]");
  EXPECT_EQ(formatRollups({}), "[]");
}

TEST(ComputeShare, LastProcessTakesTheRemainder) {
  struct Case {
    int64_t n, count, num, start, end;
  };
  const Case cases[] = {
      {10, 3, 0, 0, 3}, {10, 3, 1, 3, 6}, {10, 3, 2, 6, 10}, {2, 3, 0, 0, 0},
      {2, 3, 1, 0, 0},  {2, 3, 2, 0, 2},  {0, 1, 0, 0, 0},   {7, 1, 0, 0, 7},
  };
  for (const Case& c : cases) {
    Share s = computeShare(c.n, c.count, c.num);
    EXPECT_EQ(s.start, c.start) << c.n << "/" << c.count << "#" << c.num;
    EXPECT_EQ(s.end, c.end) << c.n << "/" << c.count << "#" << c.num;
  }
}

struct M {
  std::string UUID, MetricName;
};

// Two shares of one account list it at different times: the second sees two
// metrics more, sorted at the end. Cut by position, metric d would be in
// neither share (the first takes a-c of six, the second e-h of eight); in
// catch-up passes every metric listed is in exactly one share, and the same
// one whichever listing it came from.
TEST(TakeShare, CatchUpPassesKeepEachMetricWithOneShare) {
  auto listing = [](std::initializer_list<const char*> names) {
    std::vector<M> out;
    for (const char* n : names) out.push_back({"u", n});
    return out;
  };
  const std::vector<M> earlier = listing({"a", "b", "c", "d", "e", "f"});
  const std::vector<M> later = listing({"a", "b", "c", "d", "e", "f", "g", "h"});
  // The bulk pass keeps the contiguous parts.
  std::vector<M> bulk = earlier;
  EXPECT_EQ(takeShare(bulk, 2, 1, false).start, 3);
  EXPECT_EQ(bulk.size(), earlier.size());

  std::map<std::string, int64_t> owner;
  for (const auto* list : {&earlier, &later}) {
    std::map<std::string, int> taken;
    for (int64_t num = 0; num < 2; ++num) {
      std::vector<M> kept = *list;
      const Share s = takeShare(kept, 2, num, true);
      EXPECT_EQ(s.start, 0);
      EXPECT_EQ(s.end, static_cast<int64_t>(kept.size()));
      for (const M& m : kept) {
        ++taken[m.MetricName];
        auto [it, first] = owner.emplace(m.MetricName, num);
        EXPECT_EQ(it->second, num) << m.MetricName << " changed shares";
      }
    }
    for (const M& m : *list) EXPECT_EQ(taken[m.MetricName], 1) << m.MetricName;
  }
  // One share alone takes everything.
  std::vector<M> all = later;
  EXPECT_EQ(takeShare(all, 1, 0, true).end, 8);
}

TEST(FindStartMetric, PlainAndBracketed) {
  std::vector<M> list = {{"u1", "a"}, {"u2", "b"}, {"u3", "b"}, {"u4", "[x] y"}};
  EXPECT_EQ(findStartMetric(list, "b"), 1);
  EXPECT_EQ(findStartMetric(list, "[u3] b"), 2);
  EXPECT_EQ(findStartMetric(list, "[u9] b"), std::nullopt);
  EXPECT_EQ(findStartMetric(list, "B"), std::nullopt);
  // A name that itself starts with "[" is only found in its bracketed form.
  EXPECT_EQ(findStartMetric(list, "[x] y"), std::nullopt);
  EXPECT_EQ(findStartMetric(list, "[u4] [x] y"), 3);
  auto counts = countNames(list);
  EXPECT_EQ(counts["b"], 2);
  EXPECT_EQ(counts["a"], 1);
}

}  // namespace
}  // namespace engine
