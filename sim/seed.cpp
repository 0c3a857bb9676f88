#include "sim/seed.h"

#include <cmath>
#include <random>

#include <fmt/format.h>

#include "sim/codec.h"
#include "sim/rollup.h"

namespace sim {

namespace {

// Doubles from the generator's bits, so that values do not depend on the
// standard library's distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  uint64_t Next() { return gen_(); }
  double Unit() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
  uint64_t Below(uint64_t n) { return gen_() % n; }

 private:
  std::mt19937_64 gen_;
};

std::string NewUUID(Rng& rng) {
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t x = rng.Next();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return FormatUUID(b);
}

struct Plan {
  std::string name;
  int check = 0;
  bool raw = false;          // raw numeric samples and rollups derived from them
  bool rollup_only = false;  // rollups without raw samples
  bool text = false;
  bool histogram = false;
};

std::vector<Plan> PlanMetrics(const SeedSettings& s) {
  std::vector<Plan> plans;
  int i = 0;
  auto add = [&](std::string name, bool raw, bool rollup_only, bool text, bool histogram) {
    plans.push_back(Plan{std::move(name), i % s.checks, raw, rollup_only, text, histogram});
    ++i;
  };
  for (int k = 0; k < s.numeric; ++k) add(fmt::format("numeric.{:05}", k), true, false, false, false);
  for (int k = 0; k < s.text; ++k) add(fmt::format("text.{:05}", k), false, false, true, false);
  for (int k = 0; k < s.histogram; ++k) add(fmt::format("histogram.{:05}", k), false, false, false, true);
  for (int k = 0; k < s.numeric_histogram; ++k) add(fmt::format("numhist.{:05}", k), true, false, false, true);
  for (int k = 0; k < s.numeric_text; ++k) add(fmt::format("numtext.{:05}", k), true, false, true, false);
  for (int k = 0; k < s.rollup_only; ++k) add(fmt::format("rollups_only.{:05}", k), false, true, false, false);
  if (s.special) {
    add("name with blanks", true, false, false, false);
    add("path/with/slashes", true, false, false, false);
    add("dots..and/../parents", true, false, false, false);
    add("unicode ✓ température µs", true, false, false, false);
    add("requests|ST[env:prod,host:web 1]", true, false, false, false);
    add("text with blanks/and ✓", false, false, true, false);
    // One name under two check UUIDs (checks i and i+1).
    add("shared.name", true, false, false, false);
    plans.push_back(Plan{"shared.name", (plans.back().check + 1) % s.checks, true, false, false, false});
    if (s.checks == 1) plans.pop_back();
  }
  return plans;
}

Series<std::optional<double>> RawSamples(Rng& rng, int64_t start_ms, int64_t end_ms, int64_t step_ms) {
  Series<std::optional<double>> raw;
  const double base = 10 + rng.Unit() * 1000;
  const double swing = 1 + rng.Unit() * 50;
  const bool integral = rng.Below(3) == 0;
  double walk = 0;
  if (end_ms > start_ms) {
    const size_t n = static_cast<size_t>((end_ms - start_ms + step_ms - 1) / step_ms);
    raw.times.reserve(n);
    raw.values.reserve(n);
  }
  int64_t k = 0;
  for (int64_t t = start_ms; t < end_ms; t += step_ms, ++k) {
    raw.times.push_back(t);
    if (k % 97 == 96) {
      raw.values.emplace_back(std::nullopt);  // a sample without a value
      continue;
    }
    walk += (rng.Unit() - 0.5) * swing * 0.1;
    double v = base + swing * std::sin(static_cast<double>(k) / 60.0) + walk;
    if (integral) v = std::round(v);
    raw.values.emplace_back(v);
  }
  return raw;
}

// Rollup slots for a metric without raw samples: one value type per metric,
// with some null and some absent slots among them.
SlotSeries SyntheticSlots(Rng& rng, int kind, uint64_t start, uint64_t end, uint64_t period) {
  SlotSeries out;
  uint64_t first = (start + period - 1) / period * period;
  uint64_t k = 0;
  for (uint64_t t = first; t < end; t += period, ++k) {
    nnt_multitype m{};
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

base::Result<SeedReport> SeedCluster(Cluster& cluster, const SeedSettings& s) {
  Rng rng(s.seed);
  std::vector<std::string> checks;
  for (int c = 0; c < s.checks; ++c) checks.push_back(NewUUID(rng));
  const int64_t end_ms = s.end * 1000;
  const int64_t start_ms = end_ms - s.span.count();
  const uint64_t start_s = start_ms > 0 ? static_cast<uint64_t>(start_ms / 1000) : 0;
  const uint64_t end_s = s.end > 0 ? static_cast<uint64_t>(s.end) : 0;
  const auto& settings = cluster.settings();

  SeedReport report;
  int index = 0;
  for (const Plan& plan : PlanMetrics(s)) {
    // Each metric draws from its own generator, so adding metrics of one kind
    // does not change the data of the others.
    Rng mrng(s.seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(++index));
    auto data = std::make_shared<MetricData>();
    data->account_id = s.account;
    data->check_tags = {"env:demo", fmt::format("check:web-{}", plan.check)};
    if (plan.raw) {
      data->numeric = true;
      data->raw = RawSamples(mrng, start_ms, end_ms, s.interval.count());
      for (uint64_t period : settings.numeric_rollups) {
        auto slots = DeriveSlots(data->raw, period);
        if (slots.empty()) continue;
        auto& series = data->rollups[period];
        if (settings.store == StoreKind::kNNT) {
          series.slots = std::move(slots);
        } else {
          series.blocks = BlocksFromSlots(slots, period, end_s);
        }
      }
    }
    if (plan.rollup_only) {
      data->numeric = true;
      for (uint64_t period : settings.numeric_rollups) {
        auto slots = SyntheticSlots(mrng, index, start_s, end_s, period);
        if (slots.empty()) continue;
        auto& series = data->rollups[period];
        if (settings.store == StoreKind::kNNT) {
          series.slots = std::move(slots);
        } else {
          series.blocks = BlocksFromSlots(slots, period, end_s);
        }
      }
    }
    if (plan.text) {
      data->text = true;
      int64_t k = 0;
      std::vector<std::pair<int64_t, std::optional<std::string>>> batch;
      for (int64_t t = start_ms; t < end_ms; t += s.text_interval.count(), ++k) {
        if (k % 7 == 3) {
          batch.emplace_back(t, std::nullopt);  // a sample without a value
        } else if (k % 5 == 4) {
          batch.emplace_back(t, std::string());
        } else {
          batch.emplace_back(t, fmt::format("state {} ✓ {}", mrng.Below(10), k));
        }
      }
      data->texts.Put(std::move(batch));
    }
    if (plan.histogram) {
      data->histogram = true;
      std::vector<std::pair<int64_t, std::optional<HistogramSample>>> batch;
      for (int64_t t = start_ms; t < end_ms; t += s.text_interval.count()) {
        HistogramSample h;
        const int bins = 1 + static_cast<int>(mrng.Below(5));
        for (int b = 0; b < bins; ++b) {
          h.push_back(HistogramBucket{static_cast<int8_t>(10 + 17 * b + static_cast<int>(mrng.Below(10))),
                                      static_cast<int8_t>(mrng.Below(4)), 1 + mrng.Below(1000)});
        }
        batch.emplace_back(t, std::move(h));
      }
      data->histograms.Put(std::move(batch));
    }
    data->RebuildActivity();
    data->activity_rebuilds = 0;

    const std::string& uuid = checks[static_cast<size_t>(plan.check)];
    MetricKey key{uuid, plan.name};
    auto owners = cluster.Owners(uuid, plan.name);
    if (owners.empty()) return base::Failf("seed: metric {} has no owner", plan.name);
    for (int o : owners) cluster.node(static_cast<size_t>(o)).store().PutShared(key, data);
    report.metrics.push_back(SeededMetric{uuid, plan.name, data->Type(), plan.raw});
  }
  return report;
}

}  // namespace sim
