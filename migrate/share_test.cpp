/*
 * Pins down the list helpers with small literal cases: rollup intersection and formatting, the
 * split into shares, and the lookup of a metric to start from.
 */
#include "migrate/share.h"

#include <gtest/gtest.h>

namespace migrate {
namespace {

TEST(IntersectRollups, KeepsSecondListsOrderAndRepeats) {
  EXPECT_EQ(intersectRollups({60, 300}, {300, 60, 3600}), (std::vector<uint64_t>{300, 60}));
  // A period repeated in the second list stays repeated, since the first list serves purely as a
  // membership set.
  EXPECT_EQ(intersectRollups({60}, {60, 60, 300}), (std::vector<uint64_t>{60, 60}));
  EXPECT_TRUE(intersectRollups({}, {60}).empty());
  EXPECT_EQ(formatRollups({60, 300, 1800}), "[60 300 1800]");
  EXPECT_EQ(formatRollups({}), "[]");
}

TEST(ComputeShare, LastProcessTakesTheRemainder) {
  struct Case {
    int64_t n, count, num, start, end;
  };
  // With n=2 and count=3 the batch size is 2/3 = 0, so the first two shares are empty and the last
  // one takes both items.
  const Case cases[] = {
      {10, 3, 0, 0, 3}, {10, 3, 1, 3, 6}, {10, 3, 2, 6, 10},
      {2, 3, 0, 0, 0},  {2, 3, 1, 0, 0},  {2, 3, 2, 0, 2},
      {0, 1, 0, 0, 0},  {7, 1, 0, 0, 7},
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

TEST(FindStartMetric, PlainAndBracketed) {
  // Two metrics share the name "b": the plain name finds the first of them, at index 1, and the
  // bracketed form with its UUID reaches the second, at index 2.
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
}  // namespace migrate
