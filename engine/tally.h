// What one metric's flows wrote, kind by kind (rollups period by period): the
// figures its report object carries. Each metric has a tally of its own,
// handed to its flows; the rollup flow's period tasks add to it from their
// own threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/run.h"

namespace engine {

// One kind of data of one metric: "raw", "text", or "rollup" with its
// period.
struct CopiedKind {
  std::string kind;
  uint64_t period = 0;  // rollups only
  // Records written: raw samples and text samples; for a rollup period, its
  // slots that hold a value (absent slots, which fill a block before its
  // first value and after its last, are not counted).
  int64_t samples = 0;
  // Bytes built for the destination: what the run's byte total counts. A
  // rollup buffer counts once, however many owners took it.
  int64_t bytes = 0;
  // Rollups: the destination owners the buffer was written to (none in a
  // dry run).
  int64_t owners = 0;
};

class MetricTally {
 public:
  // Safe from several threads at once.
  void add(const CopiedKind& k);

  // The kinds in the order the flows run: raw, rollups by period (shortest
  // first), text.
  std::vector<CopiedKind> copied() const;

 private:
  mutable std::mutex mu_;
  std::vector<CopiedKind> copied_;
};

// Summed over the kinds: the metric's bytes and the owners its rollup
// buffers were written to.
int64_t copiedBytes(std::span<const CopiedKind> copied);
int64_t ownersWritten(std::span<const CopiedKind> copied);

// Counts what a flow wrote of one kind of a metric: its bytes in the run's
// totalByteCount, the kind in the metric's tally, so the two always agree. A
// kind that built no bytes (it had no samples) is not listed.
void countCopied(const RunRecord& run, MetricTally& tally, const CopiedKind& copied);

}  // namespace engine
