// The body of an activity rebuild sent to quarnelsim.
#include "fuzz/fuzz.h"
#include "sim/handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sim::DecodeActivityRebuild(fuzz::Text(data, size));
  return 0;
}
