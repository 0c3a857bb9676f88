// Rollup merge buffers ("VENN"): reading a posted one, verified first, and
// writing the one a node serves for a metric and period.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sim/store.h"

namespace sim {

struct RollupSeriesIn {
  uint64_t period = 0;
  uint64_t epoch = 0;
  uint64_t apocalypse = 0;
  std::vector<std::pair<uint64_t, Block>> blocks;  // by block floor
};

struct RollupOp {
  bool valid = false;  // the op names a metric and holds well-formed blocks
  MetricKey key;
  int32_t account_id = 0;
  std::vector<RollupSeriesIn> series;
};

struct RollupMergeIn {
  std::vector<RollupOp> ops;
};

// The ops of a rollup merge buffer, or an error when the bytes are not a
// well-formed buffer.
base::Result<RollupMergeIn> DecodeRollupMerge(std::string_view bytes);

// One op for the metric with one series at `period` holding `blocks`; the
// series runs from the first block's floor to the end of the last block.
std::string EncodeRollupMerge(const MetricKey& key, int64_t account_id, uint64_t period,
                              const std::map<uint64_t, Block>& blocks);

}  // namespace sim
