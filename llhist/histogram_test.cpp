#include "llhist/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace llhist {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SetFromFloat64, BinOfValue) {
  struct Case {
    double v;
    int val, exp;
  };
  const Case cases[] = {
      {1.0, 10, 0},
      {0.5, 50, -1},
      {123.4, 12, 2},
      {99.99, 99, 1},
      {-2.5, -25, 0},
      {9.999999, 99, 0},
      {10.0, 10, 1},
      {1000.0, 10, 3},  // the logarithm comes out just below 3: digits 100 move up
      {-1000.0, -10, 3},
      {9.9e127, 99, 127},
      {1e-128, 10, -128},
      // zero bin
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {1e-200, 0, 0},
      {5e-129, 0, 0},
      {-5e-129, 0, 0},
      {std::numeric_limits<double>::denorm_min(), 0, 0},
      // NaN bin
      {1e128, -1, 0},
      {1e200, -1, 0},
      {1e300, -1, 0},
      {-1e300, -1, 0},
      {kInf, -1, 0},
      {-kInf, -1, 0},
      {kNaN, -1, 0},
      // Digits that round up to 100 at the top exponent reach 10^128: NaN bin,
      // not the zero bin.
      {9.9999999999999931e127, -1, 0},
      // Just below a power of ten the logarithm can come out one too high; the
      // value still belongs to the top bin of the decade below.
      {9.9999999999998978e-127, 99, -127},
      {-9.9999999999998978e-127, -99, -127},
  };
  for (const Case& c : cases) {
    bin b = setFromFloat64(c.v);
    EXPECT_EQ(b.val, c.val) << c.v;
    EXPECT_EQ(b.exp, c.exp) << c.v;
  }
}

// Every finite value of ordinary magnitude lands in a digit bin whose range
// holds it: never in the NaN or zero bin.
TEST(SetFromFloat64, FiniteValuesLandInTheirDigitBin) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  std::uniform_int_distribution<int> ex(-127, 126);
  for (int i = 0; i < 20000; ++i) {
    double p = std::pow(10.0, ex(rng));
    double v = mant(rng) * p;
    if (i % 4 == 0) v = std::nextafter(p, 0.0);  // just below a power of ten
    bin b = setFromFloat64(v);
    ASSERT_GE(b.val, 10) << v;
    ASSERT_LE(b.val, 99) << v;
    // Bounds with a little slack for the rounding of the bounds themselves.
    double lo = b.val * std::pow(10.0, b.exp - 1);
    double hi = (b.val + 1) * std::pow(10.0, b.exp - 1);
    EXPECT_GE(v, lo * (1 - 1e-12)) << v;
    EXPECT_LT(v, hi * (1 + 1e-12)) << v;
  }
}

// A histogram's bins as (val, exp) -> count.
std::map<std::pair<int, int>, uint64_t> Counts(const Histogram& h) {
  std::map<std::pair<int, int>, uint64_t> out;
  for (const bin& b : histGetBins(h)) out[{b.val, b.exp}] = b.count;
  return out;
}

// Where a bin sits on the real line: its smallest magnitude with its sign;
// the NaN bin after everything.
double Position(const bin& b) {
  if (b.val == -1 && b.exp == 0) return kInf;
  return b.val * std::pow(10.0, b.exp - 1);
}

TEST(RecordValues, CountsIntoBins) {
  auto h = Histogram::NewNoLocks();
  for (double v : {1.0, 1.0, 1.0, 1.05}) h->RecordValues(v, 1);
  EXPECT_EQ(Counts(*h), (std::map<std::pair<int, int>, uint64_t>{{{10, 0}, 4}}));
  h->RecordValues(1.1, 1);
  h->RecordValues(2.0, 0);  // a zero count still opens the bin
  EXPECT_EQ(Counts(*h), (std::map<std::pair<int, int>, uint64_t>{{{10, 0}, 4}, {{11, 0}, 1}, {{20, 0}, 0}}));
}

// Negative values keep bins of their own, below zero.
TEST(RecordValues, NegativeAndPositiveMirrorsStayApart) {
  auto h = Histogram::NewNoLocks();
  h->RecordValues(2.5, 3);
  h->RecordValues(-2.5, 5);
  h->RecordValues(kNaN, 1);
  h->RecordValues(0, 2);
  h->RecordValues(-2.5, 1);
  std::vector<bin> want = {{-25, 0, 6}, {0, 0, 2}, {25, 0, 3}, {-1, 0, 1}};
  EXPECT_EQ(histGetBins(*h), want);
}

TEST(RecordValues, SortedWhateverTheInsertOrder) {
  std::vector<double> values = {5, 0.5, 50};
  std::sort(values.begin(), values.end());
  do {
    auto h = Histogram::NewNoLocks();
    for (double v : values) {
      h->RecordValues(v, 1);
      // Recording again finds the bins through the index, at their new places.
      for (const bin& b : histGetBins(*h)) ASSERT_EQ(b.count, 1u);
    }
    for (double v : values) h->RecordValues(v, 1);
    std::vector<bin> want = {{50, -1, 2}, {50, 0, 2}, {50, 1, 2}};
    EXPECT_EQ(histGetBins(*h), want);
  } while (std::next_permutation(values.begin(), values.end()));
}

// Many values of both signs, zeros and NaNs in random order against a plain
// model: every bin present once, in real-number order, with its count.
TEST(RecordValues, MatchesAModelOverManyBins) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  std::uniform_int_distribution<int> ex(-6, 6), pick(0, 40);
  std::map<std::pair<int, int>, uint64_t> model;
  auto h = Histogram::NewNoLocks();
  for (int i = 0; i < 20000; ++i) {
    int p = pick(rng);
    double v = p == 0 ? 0.0 : p == 1 ? kNaN : (p % 2 ? -1 : 1) * mant(rng) * std::pow(10.0, ex(rng));
    int64_t n = 1 + i % 3;
    h->RecordValues(v, n);
    bin b = setFromFloat64(v);
    model[{b.val, b.exp}] += static_cast<uint64_t>(n);
  }
  std::vector<bin> got = histGetBins(*h);
  EXPECT_EQ(Counts(*h), model);
  EXPECT_EQ(got.size(), model.size());
  EXPECT_TRUE(
      std::is_sorted(got.begin(), got.end(), [](const bin& a, const bin& b) { return Position(a) < Position(b); }));
  EXPECT_EQ(h->allocd() % 100, 0u);
  EXPECT_GE(h->allocd(), got.size());
}

TEST(RecordValues, StorageGrowsBy100) {
  auto h = Histogram::NewNoLocks();
  EXPECT_EQ(h->allocd(), 100u);
  // 101 distinct bins, inserted from the top down so every insert shifts.
  for (int i = 100; i >= 0; --i) h->RecordValues((10 + i % 90) * std::pow(10.0, i / 90), i + 1);
  EXPECT_EQ(h->allocd(), 200u);
  std::vector<bin> bins = histGetBins(*h);
  ASSERT_EQ(bins.size(), 101u);
  for (int i = 0; i <= 100; ++i) {
    EXPECT_EQ(bins[static_cast<size_t>(i)].count, static_cast<uint64_t>(i + 1));
  }
}

TEST(RecordValues, CountsSaturate) {
  auto h = Histogram::NewNoLocks();
  h->RecordValues(1, static_cast<int64_t>(kMax - 10));
  h->RecordValues(1, 100);
  h->RecordValues(2, -1);  // two's-complement bits: 2^64 - 1
  h->RecordValues(2, 1);
  EXPECT_EQ(Counts(*h), (std::map<std::pair<int, int>, uint64_t>{{{10, 0}, kMax}, {{20, 0}, kMax}}));
}

TEST(Merge, AddsBins) {
  auto a = Histogram::NewNoLocks();
  a->RecordValues(2.0, 5);
  a->RecordValues(3.0, 4);
  auto b = Histogram::New();
  b->RecordValues(1.0, 2);
  b->RecordValues(3.0, 1);
  b->RecordValues(-7.0, 1);
  b->RecordValues(kNaN, 1);
  b->RecordValues(900, 9);
  a->Merge(b.get());
  std::vector<bin> want = {{-70, 0, 1}, {10, 0, 2}, {20, 0, 5}, {30, 0, 5}, {90, 2, 9}, {-1, 0, 1}};
  EXPECT_EQ(histGetBins(*a), want);
  // The index is rebuilt: recording finds the merged bins.
  a->RecordValues(1.0, 1);
  a->RecordValues(-7.0, 1);
  EXPECT_EQ(Counts(*a)[std::make_pair(10, 0)], 3u);
  EXPECT_EQ(Counts(*a)[std::make_pair(-70, 0)], 2u);
  EXPECT_EQ(histGetBins(*a).size(), want.size());

  a->Merge(nullptr);
  EXPECT_EQ(histGetBins(*a).size(), want.size());

  auto empty = Histogram::NewNoLocks();
  empty->Merge(b.get());
  EXPECT_EQ(histGetBins(*empty), histGetBins(*b));
}

TEST(Merge, SaturatesAndSelfMergeDoubles) {
  auto a = Histogram::New();
  a->RecordValues(1, static_cast<int64_t>(kMax / 2 + 1));
  a->RecordValues(5, 3);
  a->Merge(a.get());
  EXPECT_EQ(Counts(*a), (std::map<std::pair<int, int>, uint64_t>{{{10, 0}, kMax}, {{50, 0}, 6}}));
  auto b = Histogram::NewNoLocks();
  b->RecordValues(1, 1);
  a->Merge(b.get());
  EXPECT_EQ(Counts(*a)[std::make_pair(10, 0)], kMax);
}

TEST(Reset, EmptiesButKeepsStorage) {
  auto h = Histogram::New();
  for (int i = 0; i < 150; ++i) h->RecordValues((10 + i % 90) * std::pow(10.0, i / 90), 1);
  size_t allocd = h->allocd();
  ASSERT_EQ(allocd, 200u);
  h->Reset();
  EXPECT_TRUE(histGetBins(*h).empty());
  EXPECT_EQ(h->allocd(), allocd);
  h->RecordValues(7.0, 1);
  h->RecordValues(11.0, 1);  // an old bin: must not come back through a stale index
  std::vector<bin> want = {{70, 0, 1}, {11, 1, 1}};
  EXPECT_EQ(histGetBins(*h), want);
}

TEST(RecordValues, ConcurrentRecordersLoseNothing) {
  auto h = Histogram::New();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 5000; ++i) h->RecordValues((i % 300) * (t % 2 ? -1.0 : 1.0), 1);
    });
  }
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  for (const bin& b : histGetBins(*h)) total += b.count;
  EXPECT_EQ(total, 20000u);
}

}  // namespace
}  // namespace llhist
