/*
 * Merges two time-ordered sources of one metric: seeded samples computed on demand through a
 * cursor, and written samples held in vectors. Each reader is a two-way merge that keeps one
 * seeded sample read ahead and lets the written one win a tie. ExtendRollups feeds the merged raw
 * samples into a SlotDeriver and stores the result in the metric. JoinedSlots and JoinedBlocks
 * then lay those stored rollups over the seeded ones.
 */
#include "sim/joined.h"

#include <algorithm>

#include "sim/rollup.h"

namespace sim {

RawReader::RawReader(const MetricData& d, int64_t fromMs, int64_t toMs) : d_(d), toMs_(toMs) {
  const auto& times = d.raw.times;
  // Binary searches, so times must be ascending. The two indexes form a half-open range that
  // includes both window ends: times 10, 20, 30 with the window [10, 20] give 0 and 2.
  stored_ = static_cast<size_t>(std::lower_bound(times.begin(), times.end(), fromMs) - times.begin());
  storedEnd_ = static_cast<size_t>(std::upper_bound(times.begin(), times.end(), toMs) - times.begin());
  if (!d.seeded) return;
  const SampleGrid grid = d.seeded->RawGrid(d.seedIndex);
  // A window wholly after the seeded samples (a live writer's) draws none.
  if (grid.count == 0 || fromMs > grid.TimeAt(grid.count - 1) || toMs < grid.startMs) return;
  seeded_.emplace(d.seeded->Raw(d.seedIndex, fromMs));
}

bool RawReader::Next(int64_t& ms, std::optional<double>& value) {
  // The cursor is given a start but no end, so the upper bound is checked here before each read. A
  // pending sample survives calls that return stored ones.
  if (!pending_ && seeded_ && !seeded_->Done() && seeded_->NextTime() <= toMs_) {
    pending_.emplace();
    seeded_->Next(pending_->first, pending_->second);
  }
  const bool stored = stored_ < storedEnd_;
  // Strictly earlier, so a tie falls through to the stored sample. Seeded 10, 20 and stored 20, 30
  // come out as seeded 10, stored 20, stored 30.
  if (pending_ && (!stored || pending_->first < d_.raw.times[stored_])) {
    ms = pending_->first;
    value = pending_->second;
    pending_.reset();
    return true;
  }
  if (!stored) return false;
  // Left pending, the seeded sample would come out on the next call and repeat this time.
  if (pending_ && pending_->first == d_.raw.times[stored_]) pending_.reset();  // replaced
  ms = d_.raw.times[stored_];
  value = d_.raw.values[stored_];
  ++stored_;
  return true;
}

TextReader::TextReader(const MetricData& d) : d_(d) {
  if (d.seeded && d.seeded->TextGrid(d.seedIndex).count > 0) seeded_.emplace(d.seeded->Texts(d.seedIndex));
}

bool TextReader::Next(int64_t& ms, std::optional<std::string>& value) {
  if (!pending_ && seeded_ && !seeded_->Done()) {
    pending_.emplace();
    seeded_->Next(pending_->first, pending_->second);
  }
  const bool stored = stored_ < d_.texts.size();
  if (pending_ && (!stored || pending_->first < d_.texts.times[stored_])) {
    ms = pending_->first;
    // Moving is fine because pending_ is reset next; the stored text below is copied, since the
    // metric keeps it.
    value = std::move(pending_->second);
    pending_.reset();
    return true;
  }
  if (!stored) return false;
  if (pending_ && pending_->first == d_.texts.times[stored_]) pending_.reset();  // replaced
  ms = d_.texts.times[stored_];
  value = d_.texts.values[stored_];
  ++stored_;
  return true;
}

bool HasRaw(const MetricData& d) { return !d.raw.empty() || (d.seeded && d.seeded->RawGrid(d.seedIndex).count > 0); }

bool HasTexts(const MetricData& d) {
  return !d.texts.empty() || (d.seeded && d.seeded->TextGrid(d.seedIndex).count > 0);
}

std::optional<std::pair<int64_t, std::optional<double>>> LastRaw(const MetricData& d) {
  std::optional<std::pair<int64_t, std::optional<double>>> last;
  if (!d.raw.empty()) last.emplace(d.raw.times.back(), d.raw.values.back());
  if (d.seeded) {
    const SampleGrid grid = d.seeded->RawGrid(d.seedIndex);
    const int64_t at = grid.count > 0 ? grid.TimeAt(grid.count - 1) : 0;
    // At equal times the written sample stays, the same rule the readers follow.
    if (grid.count > 0 && (!last || at > last->first)) {
      // Starting the cursor at the grid's last time means one sample is computed instead of the
      // whole series.
      RawCursor c = d.seeded->Raw(d.seedIndex, at);
      last.emplace();
      c.Next(last->first, last->second);
    }
  }
  return last;
}

std::optional<std::pair<int64_t, std::optional<std::string>>> LastText(const MetricData& d) {
  std::optional<std::pair<int64_t, std::optional<std::string>>> last;
  if (!d.texts.empty()) last.emplace(d.texts.times.back(), d.texts.values.back());
  if (d.seeded) {
    const SampleGrid grid = d.seeded->TextGrid(d.seedIndex);
    if (grid.count > 0 && (!last || grid.TimeAt(grid.count - 1) > last->first)) {
      TextCursor c = d.seeded->Texts(d.seedIndex);
      last.emplace();
      // Walks the whole series, each call overwriting the last. This relies on the failing call at
      // the end leaving both outputs as they were.
      while (c.Next(last->first, last->second)) {
      }
    }
  }
  return last;
}

std::optional<int64_t> LastHistogramTime(const MetricData& d) {
  std::optional<int64_t> last;
  if (!d.histograms.empty()) last = d.histograms.times.back();
  if (d.seeded) {
    const SampleGrid grid = d.seeded->HistogramGrid(d.seedIndex);
    // INT64_MIN stands for no stored histogram, so the grid's time wins the comparison.
    if (grid.count > 0) last = std::max(last.value_or(INT64_MIN), grid.TimeAt(grid.count - 1));
  }
  return last;
}

void RebuildJoinedActivity(MetricData& d) {
  d.RebuildActivity();
  // What the seeded data covers; joined, both cover what each covers.
  if (d.seeded) d.activity = MergeActivity(d.activity, d.seeded->Activity(d.seedIndex));
}

void ExtendRollups(MetricData& d, const std::vector<uint64_t>& periods, bool nnt, int64_t from_ms,
                   uint64_t creation_us) {
  for (uint64_t period : periods) {
    const int64_t p = static_cast<int64_t>(period);
    // Rounds down to the start of the slot: 125500 ms with a period of 60 s gives 120000. Starting
    // in mid-slot would derive that slot from only part of its samples.
    const int64_t slot_ms = FloorDiv(FloorDiv(from_ms, 1000), p) * p * 1000;
    // Seeded samples computed when read count as much as stored ones.
    SlotSeries slots;
    SlotDeriver deriver(period, slots);
    RawReader reader(d, slot_ms, INT64_MAX);
    int64_t ms = 0;
    std::optional<double> value;
    while (reader.Next(ms, value)) deriver.Add(ms, value);
    deriver.Finish();
    // Leaving before the lookup below keeps an empty series from being added to the metric.
    if (slots.empty()) continue;
    RollupSeries& series = d.rollups[period];
    if (nnt) {
      for (const auto& [t, slot] : slots) series.slots.Put(t, slot);
      continue;
    }
    for (auto& [floor, block] : BlocksFromSlots(slots, period, creation_us)) {
      // A block may begin before slot_ms. Its earlier entries are not derived here, so an existing
      // block is merged into rather than replaced.
      auto [it, fresh] = series.blocks.try_emplace(floor, block);
      if (!fresh) MergeBlock(it->second, block);
    }
  }
}

SlotSeries JoinedSlots(const MetricData& d, uint64_t period) {
  SlotSeries out;
  if (d.seeded) out = d.seeded->Slots(d.seedIndex, period);
  auto it = d.rollups.find(period);
  if (it == d.rollups.end()) return out;
  if (out.empty()) return it->second.slots;
  // A stored slot was derived from seeded and written samples together, so it replaces the seeded
  // one. With five seeded and two written samples it already counts seven; adding the two slots
  // would give twelve.
  for (const auto& [t, slot] : it->second.slots) out.Put(t, slot);
  return out;
}

std::map<uint64_t, Block> JoinedBlocks(const MetricData& d, uint64_t period) {
  std::map<uint64_t, Block> out;
  if (d.seeded) out = d.seeded->Blocks(d.seedIndex, period);
  auto it = d.rollups.find(period);
  if (it == d.rollups.end()) return out;
  if (out.empty()) return it->second.blocks;
  for (const auto& [floor, block] : it->second.blocks) {
    auto [at, fresh] = out.try_emplace(floor, block);
    if (!fresh) MergeBlock(at->second, block);
  }
  return out;
}

}  // namespace sim
