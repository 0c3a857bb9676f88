// The body of a rollup write to quarnelsim: a rollup merge buffer.
#include "fuzz/fuzz.h"
#include "sim/venn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sim::DecodeRollupMerge(fuzz::Text(data, size));
  return 0;
}
