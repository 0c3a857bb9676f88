/*
 * Keeps one node's metrics in memory and derives their activity ranges. Readers take shared
 * pointers to a metric under a shared lock and go on reading after releasing it; writers go
 * through Mutate, which replaces a metric that anyone else holds with a copy before changing it.
 * Activity is built by feeding ranges in order of start to AppendActivity, which either stretches
 * the last range or opens a new one.
 */
#include "sim/store.h"

#include <mutex>
#include <stdexcept>

namespace sim {

// Four one-byte fields, then count, stddev and orig_type at four bytes each make 16; the 8-byte
// union and four floats bring it to 40 with no padding.
static_assert(sizeof(Datum) == 40, "a stored datum grew");

bool Datum::operator==(const Datum& o) const {
  if (zero != o.zero || value_type != o.value_type || has_value != o.has_value || v != o.v || count != o.count ||
      stddev != o.stddev || orig_type != o.orig_type || derivative != o.derivative ||
      derivative_stddev != o.derivative_stddev || counter != o.counter || counter_stddev != o.counter_stddev) {
    return false;
  }
  // The union is compared through the member value_type names, already known to be equal on both
  // sides. For doubles this means a NaN differs even from itself.
  switch (value_type) {
    case 1:
    case 3:
      return i == o.i;
    case 2:
    case 4:
      return u == o.u;
    case 5:
      return d == o.d;
    default:
      return u == o.u;  // no number: both still hold the zero they started with
  }
}

Datum Datum::Absent() {
  Datum d;
  d.value_type = 6;
  d.has_value = true;
  d.v = true;
  return d;
}

void SlotSeries::Put(uint64_t t, const nnt_multitype& m) {
  // A slot later than the last is appended without a search, so filling in time order stays cheap;
  // an earlier one shifts those behind it.
  if (v_.empty() || t > v_.back().first) {
    v_.emplace_back(t, m);
    return;
  }
  auto it = std::lower_bound(v_.begin(), v_.end(), t, [](const value_type& e, uint64_t x) { return e.first < x; });
  if (it != v_.end() && it->first == t) {
    it->second = m;
  } else {
    v_.emplace(it, t, m);
  }
}

const nnt_multitype& SlotSeries::at(uint64_t t) const {
  auto it = std::lower_bound(v_.begin(), v_.end(), t, [](const value_type& e, uint64_t x) { return e.first < x; });
  if (it == v_.end() || it->first != t) throw std::out_of_range("no slot at that time");
  return it->second;
}

std::string MetricData::Type() const {
  std::string t;
  auto add = [&](const char* s) {
    if (!t.empty()) t += ',';
    t += s;
  };
  if (numeric) add("numeric");
  if (text) add("text");
  if (histogram) add("histogram");
  return t;
}

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Integer division truncates toward zero, so a negative inexact quotient is one too high: -1500
  // / 1000 gives -1 and is lowered to -2.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Ranges covering sorted millisecond times.
Ranges RangesOfTimes(const std::vector<int64_t>& times) {
  Ranges out;
  for (int64_t t : times) {
    int64_t s = FloorDiv(t, 1000);
    AppendActivity(out, s, s);
  }
  return out;
}

}  // namespace

void AppendActivity(Ranges& out, int64_t s, int64_t e) {
  // Needs ranges arriving by ascending start. With a last end of 200, a start of 86600 still joins
  // and 86601 opens a new range. The max keeps the end from shrinking when the new range lies
  // inside the last one.
  if (!out.empty() && s <= out.back().second + kActivityGapSeconds) {
    out.back().second = std::max(out.back().second, e);
    return;
  }
  out.emplace_back(s, e);
}

Ranges MergeActivity(const Ranges& a, const Ranges& b) {
  Ranges all;
  all.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all));
  Ranges out;
  for (const auto& [s, e] : all) AppendActivity(out, s, e);
  return out;
}

void MetricData::AddActivity(int64_t start_s, int64_t end_s) {
  if (end_s < start_s) std::swap(start_s, end_s);
  activity = MergeActivity(activity, Ranges{{start_s, end_s}});
}

// Starts from nothing rather than from the old activity, so ranges no longer backed by held data
// disappear.
void MetricData::RebuildActivity() {
  Ranges acc = RangesOfTimes(raw.times);
  acc = MergeActivity(acc, RangesOfTimes(texts.times));
  acc = MergeActivity(acc, RangesOfTimes(histograms.times));
  for (const auto& [period, series] : rollups) {
    Ranges r;
    const int64_t p = static_cast<int64_t>(period);
    for (const auto& [floor, block] : series.blocks) {
      for (int i = 0; i < kEntriesInABlock; ++i) {
        if (block.data[i].IsAbsent()) continue;
        // The block's floor is in seconds here, and entry i covers one period: at period 60, entry
        // 2 spans floor + 120 to floor + 179.
        int64_t t = static_cast<int64_t>(floor) + i * p;
        AppendActivity(r, t, t + p - 1);
      }
    }
    for (const auto& [t, slot] : series.slots) {
      if (slot.type == 0) continue;
      AppendActivity(r, static_cast<int64_t>(t), static_cast<int64_t>(t) + p - 1);
    }
    acc = MergeActivity(acc, r);
  }
  activity = std::move(acc);
  ++activity_rebuilds;
}

NodeStore::Snapshot NodeStore::Get(const MetricKey& key) const {
  std::shared_lock lock(mu_);
  auto it = metrics_.find(key);
  if (it == metrics_.end()) return nullptr;
  return it->second;
}

void NodeStore::Mutate(const MetricKey& key, const std::function<void(MetricData&)>& fn) {
  std::unique_lock lock(mu_);
  auto& slot = metrics_[key];
  if (!slot) {
    slot = std::make_shared<MetricData>();
  } else if (slot.use_count() > 1) {
    // Shared with another store or held by a reader: write a copy.
    slot = std::make_shared<MetricData>(*slot);
  }
  // Runs with the exclusive lock held, so fn must not call back into this store: the mutex is not
  // recursive.
  fn(*slot);
}

void NodeStore::PutShared(const MetricKey& key, std::shared_ptr<MetricData> data) {
  std::unique_lock lock(mu_);
  metrics_[key] = std::move(data);
}

std::vector<std::pair<MetricKey, NodeStore::Snapshot>> NodeStore::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<MetricKey, Snapshot>> out;
  out.reserve(metrics_.size());
  for (const auto& [k, v] : metrics_) out.emplace_back(k, v);
  return out;
}

std::vector<std::pair<const MetricKey*, NodeStore::Snapshot>> NodeStore::ListAfter(const MetricKey* after,
                                                                                   size_t n) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<const MetricKey*, Snapshot>> out;
  // upper_bound gives the first key greater than the given one, so a walk does not repeat its last
  // metric.
  auto it = after ? metrics_.upper_bound(*after) : metrics_.begin();
  for (; it != metrics_.end() && out.size() < n; ++it) out.emplace_back(&it->first, it->second);
  return out;
}

size_t NodeStore::size() const {
  std::shared_lock lock(mu_);
  return metrics_.size();
}

}  // namespace sim
