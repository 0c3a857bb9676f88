// Placement: FindMetric on a 12-node ring of weight 256 per node, against the
// floor of its work, one SHA-256 of the same placement keys. Both run
// alternately in each iteration so machine noise hits them alike; the ratio is
// reference time / our time (1.0x would mean placement costs no more than the
// digest alone). Printed at the end as "ratio <name>: X.XXx".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "drovelkit/topology.h"
#include "bench/compare.h"

namespace {

drovelkit::Topology ring(int copies) {
  std::string xml = "<nodes write_copies=\"" + std::to_string(copies) + "\">";
  for (int i = 0; i < 12; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", 0x5eed0000 + i, i * 7919);
    xml += "<node id=\"" + std::string(id) + "\" address=\"10.0.0." + std::to_string(i + 1) +
           "\" port=\"8091\" apiport=\"8112\" weight=\"256\"/>";
  }
  xml += "</nodes>";
  return drovelkit::Topology::Parse(xml).value();
}

struct Key {
  std::string uuid, metric, placement;
};

std::vector<Key> keys() {
  std::vector<Key> out;
  for (int i = 0; i < 1024; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08X-ABCD-4EF0-9123-%012X", i * 2654435761u, i);
    Key k{uuid, "service`requests|ST[host:web-" + std::to_string(i % 37) + ",env:prod]`p99", ""};
    k.placement = drovelkit::metricPlacementKey(k.uuid, k.metric);
    out.push_back(std::move(k));
  }
  return out;
}

void BM_FindMetric(benchmark::State& state) {
  const int copies = static_cast<int>(state.range(0));
  const drovelkit::Topology t = ring(copies);
  const std::vector<Key> ks = keys();
  size_t sink = 0;
  // The reference digest takes libcrypto's fastest road: the algorithm
  // fetched once and one context reused.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bench::Compare(
      state, "FindMetric 12x256 copies=" + std::to_string(copies) + " vs one SHA-256", static_cast<int64_t>(ks.size()),
      [&] {
        for (const Key& k : ks) sink += t.FindMetric(k.uuid, k.metric)->size();
      },
      [&] {
        unsigned char d[SHA256_DIGEST_LENGTH];
        for (const Key& k : ks) {
          EVP_DigestInit_ex2(ctx, md, nullptr);
          EVP_DigestUpdate(ctx, k.placement.data(), k.placement.size());
          EVP_DigestFinal_ex(ctx, d, nullptr);
          sink += d[0];
        }
      });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_FindMetric)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::PrintRatios("op");
  return 0;
}
