// Settings quarnelsim reads from outside: the JSON bodies of its control
// endpoints (faults, seeds) and its settings file.
#include "fuzz/fuzz.h"
#include "sim/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (auto m = sim::SettingsMapFromJSON(text)) {
    (void)sim::FaultFromMap(*m);
    (void)sim::SeedFromMap(*m);
    if (auto c = sim::ClusterFromMap(*m)) (void)sim::ValidateCluster(*c);
  }
  (void)sim::ParseSettingsJSON(text);
  (void)sim::ParseSettingsPairs(text);
  return 0;
}
