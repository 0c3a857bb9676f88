// Wire formats and the log-linear histogram, each against a reference measured
// in the same run. Every benchmark times its own code and the reference
// alternately in each iteration, so machine noise hits both alike; it reports
// ns per operation for each and the speed ratio (reference time / our time,
// above 1.0x means faster than the reference). The ratios are printed again
// at the end as "ratio <name>: X.XXx".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wire/plix.h"
#include "wire/plix_fbs.h"
#include "llhist/histogram.h"
#include "bench/compare.h"

namespace {

// 100,000 numeric samples of one metric, as the raw migration builds them.
std::vector<wire::plix::MetricT> NumericRecords() {
  using namespace wire::plix;
  std::vector<MetricT> out(100000);
  for (size_t i = 0; i < out.size(); ++i) {
    MetricT& m = out[i];
    m.Timestamp = 1700000000000 + i * 60000;
    m.CheckUuid = "8c4bd4f6-3f0c-4b1e-9f55-2d0c7f2a1b3e";
    m.AccountId = 1;
    MetricValueT v;
    v.Name = "duration|ST[env:prod,region:eu-west]";
    v.Value = MetricValueUnionT{MetricValueUnionDoubleValue, DoubleValueT{static_cast<double>(i) * 0.25}};
    m.Value = std::move(v);
  }
  return out;
}

// The same records through flatc's generated Create functions.
flatbuffers::Offset<plix::MetricList> GeneratedPack(flatbuffers::FlatBufferBuilder& b,
                                                    const std::vector<wire::plix::MetricT>& ms) {
  std::vector<flatbuffers::Offset<plix::Metric>> offs;
  offs.reserve(ms.size());
  for (const auto& m : ms) {
    auto checkName = b.CreateString(m.CheckName);
    auto checkUuid = b.CreateString(m.CheckUuid);
    const auto& v = *m.Value;
    auto name = b.CreateString(v.Name);
    auto dv = plix::CreateDoubleValue(b, std::get<wire::plix::DoubleValueT>(v.Value->Value).Value);
    auto mv =
        plix::CreateMetricValue(b, name, v.Timestamp, plix::MetricValueUnion_DoubleValue, dv.Union(), v.Generation);
    offs.push_back(plix::CreateMetric(b, m.Timestamp, checkName, checkUuid, m.AccountId, mv));
  }
  return plix::CreateMetricList(b, b.CreateVector(offs));
}

void BM_MetricListPack(benchmark::State& state) {
  wire::plix::MetricListT list;
  list.Metrics = NumericRecords();
  flatbuffers::FlatBufferBuilder ours(1 << 20), ref(1 << 20);
  bench::Compare(
      state, "MetricListPack vs flatc Create (100k numeric records)", 100000,
      [&] {
        ours.Clear();
        ours.Finish(flatbuffers::Offset<void>(wire::plix::MetricListPack(ours, &list)),
                    wire::plix::metricListFileIdentifier);
        benchmark::DoNotOptimize(ours.GetBufferPointer());
      },
      [&] {
        ref.Clear();
        ref.Finish(GeneratedPack(ref, *list.Metrics), wire::plix::metricListFileIdentifier);
        benchmark::DoNotOptimize(ref.GetBufferPointer());
      });
}
BENCHMARK(BM_MetricListPack)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Recording into bins that already exist: one value-to-bin mapping and one
// fast-index look-up, against incrementing a counter in a plain array.
void BM_RecordValues(benchmark::State& state) {
  constexpr int kOps = 4096;
  std::vector<double> values(64);
  for (size_t i = 0; i < values.size(); ++i) values[i] = (1.5 + static_cast<double>(i)) * std::pow(10.0, i % 7);
  auto h = llhist::Histogram::NewNoLocks();
  for (double v : values) h->RecordValues(v, 1);
  std::vector<uint64_t> counts(values.size());
  bench::Compare(
      state, "RecordValues (existing bin) vs plain array increment", kOps,
      [&] {
        for (int i = 0; i < kOps; ++i) h->RecordValues(values[static_cast<size_t>(i) & 63], 1);
      },
      [&] {
        for (int i = 0; i < kOps; ++i) {
          size_t k = static_cast<size_t>(i) & 63;
          benchmark::DoNotOptimize(values[k]);
          ++counts[k];
        }
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_RecordValues);

// The byte form of a 1,000-bin histogram, against copying the same bins as
// raw memory.
void BM_Serialize(benchmark::State& state) {
  auto h = llhist::Histogram::NewNoLocks();
  for (int i = 0; i < 1000; ++i) {
    h->RecordValues((10 + i % 90) * std::pow(10.0, i / 90 - 5), int64_t{1} << (i % 40));
  }
  std::vector<llhist::bin> bins = llhist::histGetBins(*h);
  std::vector<llhist::bin> copy(bins.size());
  size_t bytes = 0;
  bench::Compare(
      state, "Serialize (1,000 bins) vs memcpy of the bins", 1,
      [&] {
        (void)h->Serialize([&](std::string_view b) -> base::Result<void> {
          bytes = b.size();
          benchmark::DoNotOptimize(b.data());
          return {};
        });
      },
      [&] {
        std::memcpy(copy.data(), bins.data(), bins.size() * sizeof(llhist::bin));
        benchmark::ClobberMemory();
      });
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Serialize);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::PrintRatios("op");
  return 0;
}
