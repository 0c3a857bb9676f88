// A seeded account whose data is computed from the seed when it is read
// rather than stored: a node then keeps a few hundred bytes per metric, so a
// million metrics, or one metric of a hundred million samples, fit on a small
// machine. The same generators fill the stored form, sample by sample in the
// same order, so both forms answer alike to the byte.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sim/settings.h"
#include "sim/store.h"

namespace sim {

// Doubles from the generator's bits, so that values do not depend on the
// standard library's distributions.
class SeedRng {
 public:
  explicit SeedRng(uint64_t seed) : gen_(seed) {}
  uint64_t Next() { return gen_(); }
  double Unit() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
  uint64_t Below(uint64_t n) { return gen_() % n; }

 private:
  std::mt19937_64 gen_;
};

// What one metric of a seeded account holds.
struct SeedPlan {
  std::string name;
  int check = 0;
  bool raw = false;         // raw numeric samples and the rollups derived from them
  bool rollupOnly = false;  // rollups without raw samples
  bool text = false;
  bool histogram = false;
  bool big = false;  // raw samples at the big metrics' interval and count
};

// Samples every `stepMs` from `startMs`, `count` of them.
struct SampleGrid {
  int64_t startMs = 0;
  int64_t stepMs = 1;
  int64_t count = 0;

  int64_t TimeAt(int64_t k) const { return startMs + k * stepMs; }
  // The index of the first sample at or after `ms` (count when none).
  int64_t IndexAtOrAfter(int64_t ms) const;
};

class SeedAccount;

// A seeded metric's raw numeric samples in time order, from a given one on.
class RawCursor {
 public:
  bool Done() const { return k_ >= grid_.count; }
  int64_t NextTime() const { return grid_.TimeAt(k_); }
  // The next sample; false after the last.
  bool Next(int64_t& ms, std::optional<double>& value);
  // What the metric's later data draws from once every sample was taken.
  SeedRng& rng() { return rng_; }

 private:
  friend class SeedAccount;
  RawCursor(SeedRng rng, SampleGrid grid);
  // Moves to sample `k` without producing the ones before it.
  void SkipTo(int64_t k);

  SeedRng rng_;
  SampleGrid grid_;
  double base_ = 0, swing_ = 0, walk_ = 0;
  bool integral_ = false;
  int64_t k_ = 0;
};

// A seeded metric's text samples in time order.
class TextCursor {
 public:
  bool Done() const { return k_ >= grid_.count; }
  int64_t NextTime() const { return grid_.TimeAt(k_); }
  bool Next(int64_t& ms, std::optional<std::string>& value);

 private:
  friend class SeedAccount;
  TextCursor(SeedRng rng, SampleGrid grid) : rng_(std::move(rng)), grid_(grid) {}
  // Draws what the remaining samples draw, producing none of them.
  void SkipToEnd();

  SeedRng rng_;
  SampleGrid grid_;
  int64_t k_ = 0;
};

class SeedAccount : public std::enable_shared_from_this<SeedAccount> {
 public:
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;

  // Plans the account of `seed` for a cluster of `cluster`'s settings: its
  // metrics, their check UUIDs, and the activity of each kind of metric.
  static base::Result<std::shared_ptr<const SeedAccount>> Plan(const SeedSettings& seed,
                                                               const ClusterSettings& cluster);

  size_t size() const { return size_; }
  const SeedSettings& settings() const { return seed_; }
  const std::string& CheckUUID(int check) const { return checks_[static_cast<size_t>(check)]; }
  SeedPlan PlanOf(uint32_t i) const;
  // PlanOf without the name.
  SeedPlan KindOf(uint32_t i) const;

  // Metric `i` with every sample and rollup stored: the stored form.
  std::shared_ptr<MetricData> Materialise(uint32_t i) const;
  // Metric `i` holding only its kinds, account, tags and activity; its
  // samples and rollups are computed when read.
  std::shared_ptr<MetricData> Shell(uint32_t i) const;

  // The readers of what Shell leaves out.
  SampleGrid RawGrid(uint32_t i) const;
  RawCursor Raw(uint32_t i, int64_t fromMs = INT64_MIN) const;
  SampleGrid TextGrid(uint32_t i) const;
  SampleGrid HistogramGrid(uint32_t i) const;
  TextCursor Texts(uint32_t i) const;
  // Rollups at `period` as the cluster keeps them: NNT slots in a cluster
  // that stores NNT data, NNTBS blocks in one that stores NNTBS; empty when
  // there are none or the cluster keeps the other kind.
  SlotSeries Slots(uint32_t i, uint64_t period) const;
  std::map<uint64_t, Block> Blocks(uint32_t i, uint64_t period) const;
  // The activity of the seeded data alone.
  const Ranges& Activity(uint32_t i) const;

 private:
  struct Checkpoint {
    SeedRng rng;
    double walk = 0;
    int64_t k = 0;
  };
  using Checkpoints = std::vector<Checkpoint>;

  SeedAccount() = default;
  SeedRng MetricRng(uint32_t i) const;
  // The generator as metric `i`'s text (histograms: `afterText`) draws from it.
  SeedRng RngAfterRaw(uint32_t i, bool afterText) const;
  // The rollup-only slots at every period, in the order they are drawn.
  std::vector<std::pair<uint64_t, SlotSeries>> SyntheticRollups(uint32_t i) const;
  // The rollups at `period` whichever way the cluster keeps them.
  SlotSeries RollupSlots(uint32_t i, uint64_t period) const;
  Series<std::optional<HistogramSample>> Histograms(uint32_t i) const;
  // Where a cursor of a long series starts, built on its first read.
  std::shared_ptr<const Checkpoints> CheckpointsOf(uint32_t i) const;
  Ranges StreamedActivity(uint32_t i) const;
  // The kinds of metric whose activity is alike.
  int ShapeOf(const SeedPlan& plan, uint32_t i) const;

  SeedSettings seed_;
  std::vector<uint64_t> periods_;
  bool nnt_ = false;
  std::vector<std::string> checks_;
  int64_t startMs_ = 0, endMs_ = 0;
  uint64_t startS_ = 0, endS_ = 0;
  size_t counted_ = 0;  // metrics of the counted kinds
  std::vector<SeedPlan> specials_;
  size_t size_ = 0;
  std::map<int, Ranges> shapes_;
  Ranges bigActivity_;

  mutable std::mutex mu_;
  mutable std::map<uint32_t, std::shared_ptr<const Checkpoints>> checkpoints_;
};

}  // namespace sim
