// NNT conversion: a 100,000-slot file turned into a finished "VENN" buffer
// (open, walk, convert, encode), against the encoding alone (writeNNTMerge on
// the record tree already built). Both run alternately in each iteration so
// machine noise hits them alike. Prints slots per second of the whole
// conversion and the ratio of its time to the encoding's; the walk and
// conversion should add at most as much time again as the encoding (<= 2.00x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "libdrovel/writer/nnt_writer.h"
#include "engine/nnt.h"

namespace {

constexpr uint64_t kSlots = 100000;
constexpr uint32_t kPeriod = 60;

struct Result {
  double convertNs = 0;  // per file
  double encodeNs = 0;
};
Result gResult;

std::string File() {
  std::vector<libdrovel::Slot> slots;
  slots.reserve(kSlots);
  for (uint64_t i = 0; i < kSlots; i++) {
    nnt_multitype m = libdrovel::DoubleSlot(double(i) * 0.5, 60);
    m.stddev_present = 1;
    m.stddev = 0.25f;
    m.derivative = 1.5f;
    m.counter = 2.5f;
    slots.push_back(m);
  }
  // A first slot 5 periods past its block floor.
  uint64_t epoch = (127 * 1000 + 5) * uint64_t{kPeriod};
  return libdrovel::WriteNNT(kPeriod, epoch, epoch + kSlots * kPeriod, slots).value();
}

drovelkit::FindTagsItem Metric() {
  drovelkit::FindTagsItem m;
  m.UUID = "0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1";
  m.MetricName = "duration|ST[env:prod,region:eu-west]";
  return m;
}

void BM_NNTConversion(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string file = File();
  const drovelkit::FindTagsItem metric = Metric();
  const wire::nntbs::NNTMergeT tree = engine::convertNNTMetricToNNTBS(file, metric, 7).value().value();
  Clock::duration tConvert{}, tEncode{};
  int64_t calls = 0;
  auto convert = [&] {
    auto merge = engine::convertNNTMetricToNNTBS(file, metric, 7);
    flatbuffers::FlatBufferBuilder builder(1 << 20);
    benchmark::DoNotOptimize(wire::nntbs::writeNNTMerge(**merge, builder));
  };
  auto encode = [&] {
    flatbuffers::FlatBufferBuilder builder(1 << 20);
    benchmark::DoNotOptimize(wire::nntbs::writeNNTMerge(tree, builder));
  };
  for (auto _ : state) {
    // Whichever runs second tends to run faster, so the order alternates.
    auto t0 = Clock::now();
    if (calls % 2 == 0) {
      convert();
      auto t1 = Clock::now();
      encode();
      tConvert += t1 - t0;
      tEncode += Clock::now() - t1;
    } else {
      encode();
      auto t1 = Clock::now();
      convert();
      tEncode += t1 - t0;
      tConvert += Clock::now() - t1;
    }
    ++calls;
  }
  double n = static_cast<double>(calls);
  gResult.convertNs = std::chrono::duration<double, std::nano>(tConvert).count() / n;
  gResult.encodeNs = std::chrono::duration<double, std::nano>(tEncode).count() / n;
  state.counters["convert_ms"] = gResult.convertNs / 1e6;
  state.counters["encode_ms"] = gResult.encodeNs / 1e6;
  state.counters["slots_per_s"] = kSlots / (gResult.convertNs / 1e9);
  state.counters["ratio"] = gResult.convertNs / gResult.encodeNs;
}
BENCHMARK(BM_NNTConversion)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gResult.encodeNs > 0) {
    std::printf("NNT conversion: %.0f slots/s (%.2f ms per 100,000-slot file, encoding alone %.2f ms)\n",
                kSlots / (gResult.convertNs / 1e9), gResult.convertNs / 1e6, gResult.encodeNs / 1e6);
    std::printf("ratio NNT file to VENN buffer vs writeNNTMerge alone: %.2fx (target <= 2.00x)\n",
                gResult.convertNs / gResult.encodeNs);
  }
  return 0;
}
