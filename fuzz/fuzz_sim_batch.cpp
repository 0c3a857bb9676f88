// The body of a raw write to quarnelsim: a metric batch.
#include "fuzz/fuzz.h"
#include "sim/batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sim::DecodeMetricBatch(fuzz::Text(data, size));
  return 0;
}
