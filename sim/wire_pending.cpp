// Reading and writing the two wire formats arrives with their schemas; until
// then the write endpoints refuse every body and the NNTBS read is empty.
#include "sim/batch.h"
#include "sim/venn.h"

namespace sim {
base::Result<std::vector<BatchRecord>> DecodeMetricBatch(std::string_view) {
  return base::Failf("metric batches cannot be read by this build yet");
}
base::Result<RollupMergeIn> DecodeRollupMerge(std::string_view) {
  return base::Failf("rollup merge buffers cannot be read by this build yet");
}
std::string EncodeRollupMerge(const MetricKey&, int64_t, uint64_t, const std::map<uint64_t, Block>&) { return {}; }
}  // namespace sim
