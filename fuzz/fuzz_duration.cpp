// The duration parser of the command line (--timeout) and of quarnelsim's
// settings.
#include "fuzz/fuzz.h"
#include "base/duration.h"
#include "sim/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)base::parseDuration(text);
  (void)sim::ParseDurationMs(text);
  return 0;
}
