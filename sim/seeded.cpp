/*
 * Computes the samples and rollups of a demo account from one seed, so that a metric can be stored
 * whole (Materialise) or worked out again when read (Shell and the accessors). Plan fixes the
 * UUIDs, the numbering and the activity ranges; afterwards the account is shared as const and its
 * checkpoints are filled in under a lock. A metric draws from one generator in a fixed order: raw
 * samples or synthetic rollups, then texts, then histograms. Code that skips a stage must make the
 * same draws, or the later stages change.
 */
#include "sim/seeded.h"

#include <cmath>

#include <fmt/format.h>

#include "sim/codec.h"
#include "sim/rollup.h"

namespace sim {

namespace {

// A cursor over a series longer than this starts from the nearest
// checkpoint: a few kilobytes each, and about a millisecond of drawing to
// the sample asked for.
constexpr int64_t kCheckpointEvery = int64_t{1} << 18;

// Every 97th raw sample has no value (and draws nothing).
bool RawSampleHasValue(int64_t k) { return k % 97 != 96; }

// Counts the grid times from startMs on that lie before endMs, which is itself left out. The
// division rounds up: 0 to 100 by 30 gives (100 + 29) / 30 = 4 samples, at 0, 30, 60 and 90.
int64_t CountOnGrid(int64_t startMs, int64_t endMs, int64_t stepMs) {
  return endMs > startMs ? (endMs - startMs + stepMs - 1) / stepMs : 0;
}

std::string NewUUID(SeedRng& rng) {
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t x = rng.Next();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return FormatUUID(b);
}

// The counted kinds, in the order their metrics are planned.
struct CountedKind {
  const char* prefix;
  bool raw, rollupOnly, text, histogram;
  int SeedSettings::*count;
};

// The order sets each metric's index, and the index seeds its generator, so moving a row changes
// the data that a name gets.
constexpr CountedKind kCountedKinds[] = {
    {"numeric", true, false, false, false, &SeedSettings::numeric},
    {"text", false, false, true, false, &SeedSettings::text},
    {"histogram", false, false, false, true, &SeedSettings::histogram},
    {"numhist", true, false, false, true, &SeedSettings::numeric_histogram},
    {"numtext", true, false, true, false, &SeedSettings::numeric_text},
    {"rollups_only", false, true, false, false, &SeedSettings::rollup_only},
};

// Rollup slots for a metric without raw samples: one value type per metric,
// with some null and some absent slots among them.
SlotSeries SyntheticSlots(SeedRng& rng, int kind, uint64_t start, uint64_t end, uint64_t period) {
  SlotSeries out;
  // Rounds the start up to a whole period, so that no slot begins before it: 130 at period 60
  // gives 189 / 60 * 60 = 180.
  uint64_t first = (start + period - 1) / period * period;
  uint64_t k = 0;
  for (uint64_t t = first; t < end; t += period, ++k) {
    nnt_multitype m{};
    // Both patterns go by the slot's number and not by a draw, so they fall at the same places in
    // every metric. Slot 390 meets both and is null, since that test comes first.
    if (k % 17 == 16) {
      m.type = NNT_TYPE_NULL;
    } else if (k % 23 == 22) {
      m.type = NNT_TYPE_ABSENT;
    } else {
      double v = 100 * rng.Unit();
      switch (kind % 5) {
        case 0:
          m.type = NNT_TYPE_INT32;
          m.value.v_int32 = static_cast<int32_t>(v) - 50;
          break;
        case 1:
          m.type = NNT_TYPE_UINT32;
          m.value.v_uint32 = static_cast<uint32_t>(v);
          break;
        case 2:
          m.type = NNT_TYPE_INT64;
          m.value.v_int64 = static_cast<int64_t>(v * 1e9) - 50'000'000'000;
          break;
        case 3:
          m.type = NNT_TYPE_UINT64;
          m.value.v_uint64 = static_cast<uint64_t>(v * 1e12);
          break;
        default:
          m.type = NNT_TYPE_DOUBLE;
          m.value.v_double = v;
          break;
      }
      m.count = static_cast<uint32_t>(1 + rng.Below(60));
      m.stddev_present = k % 5 == 0 ? 0 : 1;
      m.stddev = static_cast<float>(rng.Unit());
      m.derivative = static_cast<float>(rng.Unit() - 0.5);
      m.derivative_stddev = static_cast<float>(rng.Unit());
      m.counter = static_cast<float>(rng.Unit());
      m.counter_stddev = static_cast<float>(rng.Unit());
    }
    out.Put(t, m);
  }
  return out;
}

}  // namespace

int64_t SampleGrid::IndexAtOrAfter(int64_t ms) const {
  if (count == 0 || ms <= startMs) return 0;
  // Answered before the sum below, which could overflow for INT64_MAX, the time RngAfterRaw passes
  // to get beyond the last sample.
  if (ms > TimeAt(count - 1)) return count;
  return (ms - startMs + stepMs - 1) / stepMs;
}

RawCursor::RawCursor(SeedRng rng, SampleGrid grid) : rng_(std::move(rng)), grid_(grid) {
  // Three draws come before those of the samples, so each cursor built from the metric's starting
  // generator gets the same base, swing and rounding. Raw relies on this when it resumes from a
  // checkpoint.
  base_ = 10 + rng_.Unit() * 1000;
  swing_ = 1 + rng_.Unit() * 50;
  integral_ = rng_.Below(3) == 0;
}

bool RawCursor::Next(int64_t& ms, std::optional<double>& value) {
  if (Done()) return false;
  ms = grid_.TimeAt(k_);
  if (!RawSampleHasValue(k_)) {
    value.reset();  // a sample without a value
  } else {
    // SkipTo repeats this expression; a change here must be made there too, or a sample reached by
    // skipping differs from the same one read in sequence.
    walk_ += (rng_.Unit() - 0.5) * swing_ * 0.1;
    double v = base_ + swing_ * std::sin(static_cast<double>(k_) / 60.0) + walk_;
    if (integral_) v = std::round(v);
    value = v;
  }
  ++k_;
  return true;
}

// Moves forward only, and no further than the grid's end. The sine follows from the index, so the
// walk and the generator are all that has to be carried along.
void RawCursor::SkipTo(int64_t k) {
  for (; k_ < k && k_ < grid_.count; ++k_) {
    if (RawSampleHasValue(k_)) walk_ += (rng_.Unit() - 0.5) * swing_ * 0.1;
  }
}

bool TextCursor::Next(int64_t& ms, std::optional<std::string>& value) {
  if (Done()) return false;
  ms = grid_.TimeAt(k_);
  // The missing value wins where both patterns meet: sample 3 has none, sample 4 is an empty
  // string, and sample 24 has none.
  if (k_ % 7 == 3) {
    value.reset();  // a sample without a value
  } else if (k_ % 5 == 4) {
    value.emplace();
  } else {
    value = fmt::format("state {} ✓ {}", rng_.Below(10), k_);
  }
  ++k_;
  return true;
}

void TextCursor::SkipToEnd() {
  for (; k_ < grid_.count; ++k_) {
    // Draws for just those samples that Next formats, so the generator ends where a full read
    // would leave it and the histograms can follow.
    if (k_ % 7 != 3 && k_ % 5 != 4) rng_.Below(10);
  }
}

base::Result<std::shared_ptr<const SeedAccount>> SeedAccount::Plan(const SeedSettings& s,
                                                                   const ClusterSettings& cluster) {
  std::shared_ptr<SeedAccount> a(new SeedAccount());
  a->seed_ = s;
  a->periods_ = cluster.numeric_rollups;
  a->nnt_ = cluster.store == StoreKind::kNNT;
  SeedRng rng(s.seed);
  for (int c = 0; c < s.checks; ++c) a->checks_.push_back(NewUUID(rng));
  a->endMs_ = s.end * 1000;
  a->startMs_ = a->endMs_ - s.span.count();
  a->startS_ = a->startMs_ > 0 ? static_cast<uint64_t>(a->startMs_ / 1000) : 0;
  a->endS_ = s.end > 0 ? static_cast<uint64_t>(s.end) : 0;

  for (const CountedKind& kind : kCountedKinds) a->counted_ += static_cast<size_t>(s.*kind.count);
  // The special metrics go on round the checks where the counted ones, placed by index modulo
  // checks, stop: 10 counted metrics on 3 checks put the first special one on check 1.
  int next = static_cast<int>(a->counted_ % static_cast<size_t>(s.checks));
  auto special = [&](std::string name, bool raw, bool text) {
    SeedPlan p;
    p.name = std::move(name);
    p.check = next;
    p.raw = raw;
    p.text = text;
    a->specials_.push_back(std::move(p));
    next = (next + 1) % s.checks;
  };
  if (s.special) {
    special("name with blanks", true, false);
    special("path/with/slashes", true, false);
    special("dots..and/../parents", true, false);
    special("unicode ✓ température µs", true, false);
    special("requests|ST[env:prod,host:web 1]", true, false);
    special("text with blanks/and ✓", false, true);
    // One name under two check UUIDs (checks i and i+1).
    special("shared.name", true, false);
    if (s.checks > 1) {
      // A copy of the last plan, moved to the next check without advancing `next`; KindOf allows
      // for this with its `twins`.
      SeedPlan twin = a->specials_.back();
      twin.check = (twin.check + 1) % s.checks;
      a->specials_.push_back(std::move(twin));
    }
  }
  a->size_ = a->counted_ + a->specials_.size() + static_cast<size_t>(s.bigMetrics);
  // Metrics are addressed by uint32_t indexes, so the limit is checked before any of them is
  // computed.
  if (a->size_ > UINT32_MAX) return base::Failf("seed: {} metrics are too many", a->size_);

  // Metrics of one kind have samples at the same times, so the same
  // activity: learnt from the first of each.
  auto learn = [&](uint32_t i) {
    const int shape = a->ShapeOf(a->KindOf(i), i);
    if (!a->shapes_.contains(shape)) a->shapes_[shape] = a->Materialise(i)->activity;
  };
  uint32_t first = 0;
  for (const CountedKind& kind : kCountedKinds) {
    const uint32_t n = static_cast<uint32_t>(s.*kind.count);
    // Five consecutive indexes cover all five value types of the rollup-only kind. For the other
    // kinds the first index fills the shape and the rest find it there.
    for (uint32_t k = 0; k < std::min<uint32_t>(n, 5); ++k) learn(first + k);
    first += n;
  }
  for (size_t k = 0; k < a->specials_.size(); ++k) learn(static_cast<uint32_t>(a->counted_ + k));
  if (s.bigMetrics > 0) a->bigActivity_ = a->StreamedActivity(static_cast<uint32_t>(a->size_ - 1));
  // Built now rather than at a first read that may hold a store's lock (a
  // live writer deriving rollups again).
  for (size_t i = a->counted_ + a->specials_.size(); i < a->size_; ++i) a->CheckpointsOf(static_cast<uint32_t>(i));
  return std::shared_ptr<const SeedAccount>(std::move(a));
}

// Finds the kind by running totals of the counts: with 3 numeric and 2 text metrics, index 3 fails
// 3 < 0 + 3 and matches 3 < 3 + 2, so it is a text one. The name stays empty; PlanOf adds it.
SeedPlan SeedAccount::KindOf(uint32_t i) const {
  SeedPlan p;
  if (i < counted_) {
    size_t first = 0;
    for (const CountedKind& kind : kCountedKinds) {
      const size_t n = static_cast<size_t>(seed_.*kind.count);
      if (i < first + n) {
        p.raw = kind.raw;
        p.rollupOnly = kind.rollupOnly;
        p.text = kind.text;
        p.histogram = kind.histogram;
        p.check = static_cast<int>(i % static_cast<uint32_t>(seed_.checks));
        return p;
      }
      first += n;
    }
  }
  if (i < counted_ + specials_.size()) {
    p = specials_[i - counted_];
    p.name.clear();
    return p;
  }
  // Numbered on from the metrics before them, the twin of the shared name
  // aside.
  const size_t twins = specials_.size() > 7 ? 1 : 0;
  p.raw = true;
  p.big = true;
  // With 10 counted metrics, 8 special ones and 3 checks, index 18 gets (18 - 1) % 3 = 2, the
  // check after that of the first `shared.name`.
  p.check = static_cast<int>((i - twins) % static_cast<uint32_t>(seed_.checks));
  return p;
}

SeedPlan SeedAccount::PlanOf(uint32_t i) const {
  if (i >= counted_ && i < counted_ + specials_.size()) return specials_[i - counted_];
  SeedPlan p = KindOf(i);
  if (p.big) {
    p.name = fmt::format("big.{:05}", i - counted_ - specials_.size());
    return p;
  }
  size_t first = 0;
  for (const CountedKind& kind : kCountedKinds) {
    const size_t n = static_cast<size_t>(seed_.*kind.count);
    if (i < first + n) {
      p.name = fmt::format("{}.{:05}", kind.prefix, i - first);
      break;
    }
    first += n;
  }
  return p;
}

// Packs what decides a metric's activity into one key. The value type comes from i + 1, the number
// SyntheticSlots is also given: a rollup-only metric at index 6 gives 2 | (7 % 5) << 4 = 34, with
// int64 slots.
int SeedAccount::ShapeOf(const SeedPlan& p, uint32_t i) const {
  // Rollup-only metrics take their value type from their number.
  return (p.raw ? 1 : 0) | (p.rollupOnly ? 2 : 0) | (p.text ? 4 : 0) | (p.histogram ? 8 : 0) |
         (p.rollupOnly ? static_cast<int>((i + 1) % 5) << 4 : 0);
}

SeedRng SeedAccount::MetricRng(uint32_t i) const {
  // Each metric draws from its own generator, so adding metrics of one kind
  // does not change the data of the others.
  return SeedRng(seed_.seed * 0x9E3779B97F4A7C15ull + uint64_t{i} + 1);
}

SampleGrid SeedAccount::RawGrid(uint32_t i) const {
  const SeedPlan p = KindOf(i);
  if (!p.raw) return SampleGrid{};
  if (p.big) {
    const int64_t step = seed_.bigInterval.count();
    return SampleGrid{endMs_ - seed_.bigSamples * step, step, seed_.bigSamples};
  }
  const int64_t step = seed_.interval.count();
  return SampleGrid{startMs_, step, CountOnGrid(startMs_, endMs_, step)};
}

SampleGrid SeedAccount::TextGrid(uint32_t i) const {
  if (!KindOf(i).text) return SampleGrid{};
  const int64_t step = seed_.text_interval.count();
  return SampleGrid{startMs_, step, CountOnGrid(startMs_, endMs_, step)};
}

SampleGrid SeedAccount::HistogramGrid(uint32_t i) const {
  // Histograms come at the text samples' interval.
  if (!KindOf(i).histogram) return SampleGrid{};
  const int64_t step = seed_.text_interval.count();
  return SampleGrid{startMs_, step, CountOnGrid(startMs_, endMs_, step)};
}

std::shared_ptr<const SeedAccount::Checkpoints> SeedAccount::CheckpointsOf(uint32_t i) const {
  // Held while building, so that threads asking for one metric at the same time build its list
  // once. The shared pointer returned keeps the list usable after the lock is released.
  std::lock_guard lock(mu_);
  auto& held = checkpoints_[i];
  if (held) return held;
  auto built = std::make_shared<Checkpoints>();
  RawCursor c(MetricRng(i), RawGrid(i));
  for (int64_t k = 0; k < c.grid_.count; k += kCheckpointEvery) {
    c.SkipTo(k);
    built->push_back(Checkpoint{c.rng_, c.walk_, c.k_});
  }
  held = std::move(built);
  return held;
}

RawCursor SeedAccount::Raw(uint32_t i, int64_t fromMs) const {
  RawCursor c(MetricRng(i), RawGrid(i));
  const int64_t k = c.grid_.IndexAtOrAfter(fromMs);
  if (k >= kCheckpointEvery) {
    const Checkpoint& cp = (*CheckpointsOf(i))[static_cast<size_t>(k / kCheckpointEvery)];
    // The constructor has already drawn base_, swing_ and integral_, so only what changes along
    // the series is put back. For sample 300000 of a longer series, checkpoint 1 stands at 262144
    // and SkipTo passes over the other 37856.
    c.rng_ = cp.rng;
    c.walk_ = cp.walk;
    c.k_ = cp.k;
  }
  c.SkipTo(k);
  return c;
}

// Gives the generator as the metric's earlier stages leave it, since texts and histograms draw on
// from there. Derived rollups draw nothing, so a metric with raw samples goes straight from those
// to its texts.
SeedRng SeedAccount::RngAfterRaw(uint32_t i, bool afterText) const {
  const SeedPlan p = KindOf(i);
  if (p.raw) {
    RawCursor c = Raw(i, INT64_MAX);
    if (!afterText || !p.text) return c.rng();
    TextCursor t(std::move(c.rng()), TextGrid(i));
    t.SkipToEnd();
    return t.rng_;
  }
  SeedRng rng = MetricRng(i);
  if (p.rollupOnly) {
    for (uint64_t period : periods_) SyntheticSlots(rng, static_cast<int>(i + 1), startS_, endS_, period);
  }
  if (afterText && p.text) {
    TextCursor t(std::move(rng), TextGrid(i));
    t.SkipToEnd();
    return t.rng_;
  }
  return rng;
}

TextCursor SeedAccount::Texts(uint32_t i) const { return TextCursor(RngAfterRaw(i, false), TextGrid(i)); }

std::vector<std::pair<uint64_t, SlotSeries>> SeedAccount::SyntheticRollups(uint32_t i) const {
  std::vector<std::pair<uint64_t, SlotSeries>> out;
  if (!KindOf(i).rollupOnly) return out;
  SeedRng rng = MetricRng(i);
  // One generator runs through the periods in turn, so a period's slots depend on the draws made
  // for those before it. RollupSlots therefore makes them all to pick one.
  for (uint64_t period : periods_) {
    out.emplace_back(period, SyntheticSlots(rng, static_cast<int>(i + 1), startS_, endS_, period));
  }
  return out;
}

SlotSeries SeedAccount::RollupSlots(uint32_t i, uint64_t period) const {
  const SeedPlan p = KindOf(i);
  SlotSeries out;
  if (p.raw) {
    SlotDeriver deriver(period, out);
    RawCursor c = Raw(i);
    int64_t ms = 0;
    std::optional<double> v;
    while (c.Next(ms, v)) deriver.Add(ms, v);
    deriver.Finish();
  } else if (p.rollupOnly) {
    for (auto& [at, slots] : SyntheticRollups(i)) {
      if (at == period) return std::move(slots);
    }
  }
  return out;
}

SlotSeries SeedAccount::Slots(uint32_t i, uint64_t period) const {
  // An account keeps its rollups either as slots or as blocks; the accessor for the other form
  // returns nothing.
  if (!nnt_) return SlotSeries{};
  return RollupSlots(i, period);
}

std::map<uint64_t, Block> SeedAccount::Blocks(uint32_t i, uint64_t period) const {
  if (nnt_) return {};
  if (!KindOf(i).raw) return BlocksFromSlots(RollupSlots(i, period), period, endS_);
  // Straight into the blocks: a long series has millions of slots.
  std::map<uint64_t, Block> blocks;
  SlotDeriver deriver(period,
                      [&](uint64_t t, const nnt_multitype& slot) { PutSlotInBlocks(blocks, t, slot, period, endS_); });
  RawCursor c = Raw(i);
  int64_t ms = 0;
  std::optional<double> v;
  while (c.Next(ms, v)) deriver.Add(ms, v);
  // The last slot has no later sample to complete it; without this call it would be missing from
  // the blocks.
  deriver.Finish();
  return blocks;
}

Series<std::optional<HistogramSample>> SeedAccount::Histograms(uint32_t i) const {
  Series<std::optional<HistogramSample>> out;
  if (!KindOf(i).histogram) return out;
  SeedRng rng = RngAfterRaw(i, true);
  const SampleGrid grid = HistogramGrid(i);
  std::vector<std::pair<int64_t, std::optional<HistogramSample>>> batch;
  for (int64_t k = 0; k < grid.count; ++k) {
    HistogramSample h;
    const int bins = 1 + static_cast<int>(rng.Below(5));
    for (int b = 0; b < bins; ++b) {
      // Steps of 17 with draws below 10 keep the buckets apart and rising: 10 to 19, then 27 to
      // 36, up to 87 for a fifth, which fits int8_t. Braces evaluate left to right, so the order
      // of the three draws is fixed.
      h.push_back(HistogramBucket{static_cast<int8_t>(10 + 17 * b + static_cast<int>(rng.Below(10))),
                                  static_cast<int8_t>(rng.Below(4)), 1 + rng.Below(1000)});
    }
    batch.emplace_back(grid.TimeAt(k), std::move(h));
  }
  out.Put(std::move(batch));
  return out;
}

std::shared_ptr<MetricData> SeedAccount::Shell(uint32_t i) const {
  const SeedPlan p = KindOf(i);
  auto data = std::make_shared<MetricData>();
  data->account_id = seed_.account;
  data->check_tags = {"env:demo", fmt::format("check:web-{}", p.check)};
  data->numeric = p.raw || p.rollupOnly;
  data->text = p.text;
  data->histogram = p.histogram;
  data->activity = Activity(i);
  data->seeded = shared_from_this();
  data->seedIndex = i;
  return data;
}

std::shared_ptr<MetricData> SeedAccount::Materialise(uint32_t i) const {
  const SeedPlan p = KindOf(i);
  auto data = std::make_shared<MetricData>();
  data->account_id = seed_.account;
  data->check_tags = {"env:demo", fmt::format("check:web-{}", p.check)};
  auto keep = [&](uint64_t period, SlotSeries slots) {
    if (slots.empty()) return;
    auto& series = data->rollups[period];
    if (nnt_) {
      series.slots = std::move(slots);
    } else {
      series.blocks = BlocksFromSlots(slots, period, endS_);
    }
  };
  if (p.raw) {
    data->numeric = true;
    RawCursor c = Raw(i);
    data->raw.times.reserve(static_cast<size_t>(c.grid_.count));
    data->raw.values.reserve(static_cast<size_t>(c.grid_.count));
    int64_t ms = 0;
    std::optional<double> v;
    while (c.Next(ms, v)) {
      data->raw.times.push_back(ms);
      data->raw.values.push_back(v);
    }
    for (uint64_t period : periods_) keep(period, DeriveSlots(data->raw, period));
  }
  if (p.rollupOnly) {
    data->numeric = true;
    for (auto& [period, slots] : SyntheticRollups(i)) keep(period, std::move(slots));
  }
  if (p.text) {
    data->text = true;
    TextCursor c = Texts(i);
    std::vector<std::pair<int64_t, std::optional<std::string>>> batch;
    int64_t ms = 0;
    std::optional<std::string> v;
    while (c.Next(ms, v)) batch.emplace_back(ms, std::move(v));
    data->texts.Put(std::move(batch));
  }
  if (p.histogram) {
    data->histogram = true;
    data->histograms = Histograms(i);
  }
  data->RebuildActivity();
  // The rebuild just made belongs to creating the metric and is not counted.
  data->activity_rebuilds = 0;
  return data;
}

const SeedAccount::Ranges& SeedAccount::Activity(uint32_t i) const {
  const SeedPlan p = KindOf(i);
  // A big metric would give the same shape as a plain numeric one but has a grid of its own, so it
  // is answered before the lookup.
  if (p.big) return bigActivity_;
  return shapes_.at(ShapeOf(p, i));
}

SeedAccount::Ranges SeedAccount::StreamedActivity(uint32_t i) const {
  // What RebuildActivity finds, without holding the samples: a second for
  // each raw sample, and a slot at each period for each sample with a value.
  const SampleGrid grid = RawGrid(i);
  Ranges raw;
  std::vector<Ranges> slots(periods_.size());
  std::vector<int64_t> last(periods_.size(), -1);
  for (int64_t k = 0; k < grid.count; ++k) {
    const int64_t s = FloorDiv(grid.TimeAt(k), 1000);
    AppendActivity(raw, s, s);
    if (!RawSampleHasValue(k)) continue;
    for (size_t n = 0; n < periods_.size(); ++n) {
      const int64_t p = static_cast<int64_t>(periods_[n]);
      const int64_t t = FloorDiv(s, p) * p;
      // Samples come in time order, so comparing with the previous slot is enough to add each slot
      // once. A sample at 130 s with period 60 falls in slot 120, which covers 120 to 179.
      if (t < 0 || t == last[n]) continue;
      last[n] = t;
      AppendActivity(slots[n], t, t + p - 1);
    }
  }
  for (const Ranges& r : slots) raw = MergeActivity(raw, r);
  return raw;
}

}  // namespace sim
