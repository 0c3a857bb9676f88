// What one node stores: per metric (check UUID and name) its raw numeric
// samples, text samples, histogram samples, numeric rollups per period and
// activity ranges. Metrics are held by shared pointer and copied on write, so
// that seeded data can be shared by all owners of a metric until one of them
// is written to, and readers can keep a snapshot without holding a lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "drovel/nnt.h"
#include "wire/nntbs_merge.h"

namespace sim {

class SeedAccount;

// A metric's identity: the check UUID in lower case and the full name.
struct MetricKey {
  std::string uuid;
  std::string name;
  auto operator<=>(const MetricKey&) const = default;
};

// Samples of one kind in time order (milliseconds), at most one per time.
template <typename V>
struct Series {
  std::vector<int64_t> times;
  std::vector<V> values;

  size_t size() const { return times.size(); }
  bool empty() const { return times.empty(); }

  // Adds samples; a sample at a time already held replaces the older one, and
  // within `batch` the later of two equal times wins.
  void Put(std::vector<std::pair<int64_t, V>> batch);
};

struct HistogramBucket {
  int8_t val = 0;
  int8_t exp = 0;
  uint64_t count = 0;
  bool operator==(const HistogramBucket&) const = default;
};

using HistogramSample = std::vector<HistogramBucket>;

// The rollup of one slot in the NNTBS form; the value fields hold the member
// of the value union named by `value_type` (0 none, 1 int, 2 uint, 3 long,
// 4 ulong, 5 double, 6 absent, 7 null).
struct Datum {
  bool zero = false;
  uint8_t value_type = 0;
  bool has_value = false;  // a value table is present
  bool v = false;          // absent and null
  uint32_t count = 0;
  float stddev = 0;
  int32_t orig_type = 0;  // null
  // The number, read as the member `value_type` names. One word for the
  // three: a destination holds millions of these.
  union {
    int64_t i = 0;  // int and long
    uint64_t u;     // uint and ulong
    double d;
  };
  float derivative = 0;
  float derivative_stddev = 0;
  float counter = 0;
  float counter_stddev = 0;

  // Every field alike, the number as the type it is read as.
  bool operator==(const Datum& o) const;
  // An absent datum: the filler of a block, which a merge never lets replace
  // stored data.
  bool IsAbsent() const { return value_type == 6 || value_type == 0; }
  static Datum Absent();
};

inline constexpr int kEntriesInABlock = wire::nntbs::nntbsEntriesInABlock;

struct Block {
  int8_t type = 0;
  uint32_t crc = 0;
  uint32_t version = 1;
  uint64_t creation_us = 0;
  std::array<Datum, kEntriesInABlock> data;
};

// NNT slots in time order, at most one per time; a sorted vector, so that
// long series stay compact.
class SlotSeries {
 public:
  using value_type = std::pair<uint64_t, nnt_multitype>;

  // Adds the slot at `t`, replacing one held there.
  void Put(uint64_t t, const nnt_multitype& m);
  // The slot at `t`; throws std::out_of_range when there is none.
  const nnt_multitype& at(uint64_t t) const;

  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::vector<value_type>::const_iterator begin() const { return v_.begin(); }
  std::vector<value_type>::const_iterator end() const { return v_.end(); }
  const value_type& front() const { return v_.front(); }
  const value_type& back() const { return v_.back(); }

 private:
  std::vector<value_type> v_;
};

// Rollups at one period: NNTBS blocks by block floor, or NNT slots by time.
struct RollupSeries {
  std::map<uint64_t, Block> blocks;
  SlotSeries slots;
  bool empty() const { return blocks.empty() && slots.empty(); }
};

// A seeded metric's samples and rollups may be computed from the seed when
// read rather than stored (sim/seeded.h): `raw`, `texts`, `histograms` and
// `rollups` then hold only what was written to it, which sim/joined.h joins
// with the seeded data; the other fields are whole either way.
struct MetricData {
  int64_t account_id = 0;
  std::vector<std::string> check_tags;
  bool numeric = false;
  bool text = false;
  bool histogram = false;
  Series<std::optional<double>> raw;
  Series<std::optional<std::string>> texts;
  Series<std::optional<HistogramSample>> histograms;
  std::map<uint64_t, RollupSeries> rollups;  // by period in seconds
  // Sorted, disjoint [start, end] ranges in seconds.
  std::vector<std::pair<int64_t, int64_t>> activity;
  uint64_t activity_rebuilds = 0;
  // Metric `seedIndex` of this seeded account, when computed from it.
  std::shared_ptr<const SeedAccount> seeded;
  uint32_t seedIndex = 0;

  // "numeric", "text", "histogram", comma-separated in that order.
  std::string Type() const;
  // Adds [start, end] to the activity, joining ranges closer than a day.
  void AddActivity(int64_t start_s, int64_t end_s);
  // Recomputes the activity from every sample and rollup slot held.
  void RebuildActivity();
};

inline constexpr int64_t kActivityGapSeconds = 86400;

// Appends [start, end] to activity ranges sorted by start, joining it to the
// last range when closer than kActivityGapSeconds.
void AppendActivity(std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t start_s, int64_t end_s);

// Joins two activity lists (sorted, disjoint) into one, joining ranges
// closer than kActivityGapSeconds.
std::vector<std::pair<int64_t, int64_t>> MergeActivity(const std::vector<std::pair<int64_t, int64_t>>& a,
                                                       const std::vector<std::pair<int64_t, int64_t>>& b);

class NodeStore {
 public:
  using Snapshot = std::shared_ptr<const MetricData>;

  // The metric's data as it is now, or null.
  Snapshot Get(const MetricKey& key) const;

  // Applies `fn` to the metric's data, creating the metric when it is new and
  // copying it first when it is shared with another store or a reader.
  void Mutate(const MetricKey& key, const std::function<void(MetricData&)>& fn);

  // Puts a metric that other stores may share (seeding).
  void PutShared(const MetricKey& key, std::shared_ptr<MetricData> data);

  // Every metric, as snapshots, in key order.
  std::vector<std::pair<MetricKey, Snapshot>> List() const;

  // Up to `n` metrics after `after` (from the first when null), in key
  // order. Metrics are never removed, so the keys stay valid and where they
  // are for as long as the store lives: a walk goes on from the last one.
  std::vector<std::pair<const MetricKey*, Snapshot>> ListAfter(const MetricKey* after, size_t n) const;

  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<MetricKey, std::shared_ptr<MetricData>> metrics_;
};

template <typename V>
void Series<V>::Put(std::vector<std::pair<int64_t, V>> batch) {
  if (batch.empty()) return;
  // A history arrives in time order, each time once: then there is nothing
  // to sort or fold.
  const bool ascending = std::adjacent_find(batch.begin(), batch.end(), [](const auto& a, const auto& b) {
                           return a.first >= b.first;
                         }) == batch.end();
  if (!ascending) {
    std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keep the last of equal times.
    size_t w = 0;
    for (size_t r = 0; r < batch.size(); ++r) {
      if (w > 0 && batch[w - 1].first == batch[r].first) {
        batch[w - 1] = std::move(batch[r]);
      } else {
        if (w != r) batch[w] = std::move(batch[r]);
        ++w;
      }
    }
    batch.resize(w);
  }
  if (times.empty() || batch.front().first > times.back()) {
    times.reserve(times.size() + batch.size());
    values.reserve(values.size() + batch.size());
    for (auto& [t, v] : batch) {
      times.push_back(t);
      values.push_back(std::move(v));
    }
    return;
  }
  std::vector<int64_t> nt;
  std::vector<V> nv;
  nt.reserve(times.size() + batch.size());
  nv.reserve(times.size() + batch.size());
  size_t i = 0, j = 0;
  while (i < times.size() || j < batch.size()) {
    if (j == batch.size() || (i < times.size() && times[i] < batch[j].first)) {
      nt.push_back(times[i]);
      nv.push_back(std::move(values[i]));
      ++i;
    } else {
      if (i < times.size() && times[i] == batch[j].first) ++i;  // replaced
      nt.push_back(batch[j].first);
      nv.push_back(std::move(batch[j].second));
      ++j;
    }
  }
  times = std::move(nt);
  values = std::move(nv);
}

}  // namespace sim
