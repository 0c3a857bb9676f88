/*
 * Collects what a metric's flows wrote and sums it: countCopied feeds the run's byte counter and
 * the metric's tally, and copied() returns a sorted snapshot.
 */
#include "engine/tally.h"

#include <algorithm>
#include <tuple>

namespace engine {

namespace {

int flowRank(const std::string& kind) { return kind == "raw" ? 0 : kind == "rollup" ? 1 : 2; }

}  // namespace

void MetricTally::add(const CopiedKind& k) {
  std::lock_guard lock(mu_);
  copied_.push_back(k);
}

std::vector<CopiedKind> MetricTally::copied() const {
  std::vector<CopiedKind> out;
  {
    // Held only for the copy; the sort then works on a private vector without blocking add().
    std::lock_guard lock(mu_);
    out = copied_;
  }
  // The period tasks finish in any order.
  std::stable_sort(out.begin(), out.end(), [](const CopiedKind& a, const CopiedKind& b) {
    // Rank decides before period, so text, whose period stays 0, still follows a rollup of period
    // 300.
    return std::tuple(flowRank(a.kind), a.period) < std::tuple(flowRank(b.kind), b.period);
  });
  return out;
}

int64_t copiedBytes(std::span<const CopiedKind> copied) {
  int64_t n = 0;
  for (const CopiedKind& k : copied) n += k.bytes;
  return n;
}

int64_t ownersWritten(std::span<const CopiedKind> copied) {
  int64_t n = 0;
  for (const CopiedKind& k : copied) n += k.owners;
  return n;
}

void countCopied(const RunRecord& run, MetricTally& tally, const CopiedKind& copied) {
  run.counters->totalByteCount.fetch_add(copied.bytes);
  if (copied.bytes > 0) tally.add(copied);
}

}  // namespace engine
