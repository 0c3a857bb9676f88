// Our code against a reference, measured side by side in one run so that
// machine noise hits both alike. Each iteration runs both, alternating which
// goes first (whichever runs second tends to run faster on warm caches). The
// ratio is reference time / our time; every benchmark program prints them at
// the end as "ratio <name>: X.XXx".
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string name;
  double oursNs;
  double refNs;
};

inline std::vector<Ratio>& Ratios() {
  static std::vector<Ratio> ratios;
  return ratios;
}

// Times `ours` and `ref` in turn; each call performs `ops` operations.
template <typename Clock = std::chrono::steady_clock, typename Ours, typename Ref>
void Compare(benchmark::State& state, const std::string& name, int64_t ops, Ours&& ours, Ref&& ref) {
  typename Clock::duration tOurs{}, tRef{};
  int64_t calls = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (calls % 2 == 0) {
      ours();
      auto t1 = Clock::now();
      ref();
      auto t2 = Clock::now();
      tOurs += t1 - t0;
      tRef += t2 - t1;
    } else {
      ref();
      auto t1 = Clock::now();
      ours();
      auto t2 = Clock::now();
      tRef += t1 - t0;
      tOurs += t2 - t1;
    }
    ++calls;
  }
  double n = static_cast<double>(calls) * static_cast<double>(ops);
  double oursNs = std::chrono::duration<double, std::nano>(tOurs).count() / n;
  double refNs = std::chrono::duration<double, std::nano>(tRef).count() / n;
  state.counters["ours_ns_op"] = oursNs;
  state.counters["ref_ns_op"] = refNs;
  state.counters["ratio"] = refNs / oursNs;
  // The library calls a benchmark several times while it sizes the run; the
  // last call is the measured one.
  for (Ratio& r : Ratios()) {
    if (r.name == name) {
      r = {name, oursNs, refNs};
      return;
    }
  }
  Ratios().push_back({name, oursNs, refNs});
}

inline void PrintRatios(const char* unit = "op") {
  for (const Ratio& r : Ratios()) {
    std::printf("ratio %s: %.2fx (ours %.2f ns/%s, reference %.2f ns/%s)\n", r.name.c_str(), r.refNs / r.oursNs,
                r.oursNs, unit, r.refNs, unit);
  }
}

}  // namespace bench
