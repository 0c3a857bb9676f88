// A metric's samples and rollups as a node answers for them: the seeded ones
// computed from the seed (sim/seeded.h) joined with what was written to the
// metric, as if both had been stored. A written sample replaces a seeded one
// at the same time; written rollups are merged over seeded ones as writes
// are merged over stored ones.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/seeded.h"
#include "sim/store.h"

namespace sim {

// Raw numeric samples with times in [fromMs, toMs], in time order. Reads
// `d`, which must outlive it.
class RawReader {
 public:
  RawReader(const MetricData& d, int64_t fromMs, int64_t toMs);
  bool Next(int64_t& ms, std::optional<double>& value);

 private:
  const MetricData& d_;
  std::optional<RawCursor> seeded_;
  std::optional<std::pair<int64_t, std::optional<double>>> pending_;  // the seeded sample read ahead
  size_t stored_ = 0, storedEnd_ = 0;
  int64_t toMs_ = 0;
};

// Text samples, every one, in time order. Reads `d`, which must outlive it.
class TextReader {
 public:
  explicit TextReader(const MetricData& d);
  bool Next(int64_t& ms, std::optional<std::string>& value);

 private:
  const MetricData& d_;
  std::optional<TextCursor> seeded_;
  std::optional<std::pair<int64_t, std::optional<std::string>>> pending_;
  size_t stored_ = 0;
};

bool HasRaw(const MetricData& d);
bool HasTexts(const MetricData& d);

// The newest sample of each kind (a histogram's time only).
std::optional<std::pair<int64_t, std::optional<double>>> LastRaw(const MetricData& d);
std::optional<std::pair<int64_t, std::optional<std::string>>> LastText(const MetricData& d);
std::optional<int64_t> LastHistogramTime(const MetricData& d);

// Recomputes the activity from every sample and rollup slot, seeded ones
// included.
void RebuildJoinedActivity(MetricData& d);

// Derives again every rollup slot at or after the one holding `from_ms`, as a
// cluster does when raw samples arrive: NNT slots are replaced, NNTBS entries
// merged into their blocks (a new block created at `creation_us`).
void ExtendRollups(MetricData& d, const std::vector<uint64_t>& periods, bool nnt, int64_t from_ms,
                   uint64_t creation_us);

// Rollups at `period`: NNT slots, NNTBS blocks.
SlotSeries JoinedSlots(const MetricData& d, uint64_t period);
std::map<uint64_t, Block> JoinedBlocks(const MetricData& d, uint64_t period);

}  // namespace sim
