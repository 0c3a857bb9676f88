// A rollup merge buffer as a source node sends it: the check the tool runs
// before forwarding it and the time range read after. A buffer that passes
// the check must also pass the receiving side's own check (identifier and
// verifier, as a node runs them).
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "engine/rollup_read.h"
#include "sim/venn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::Text(data, size);
  const bool ok = static_cast<bool>(engine::verifyNNTMerge(bytes));
  (void)engine::readNNTMergeTimeRange(bytes);
  if (ok && !sim::DecodeRollupMerge(bytes)) std::abort();
  return 0;
}
