// Histograms from outside: the byte form (as records carry it) and the JSON
// form. What the byte form reads must write out and read back to the same
// bins.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "llhist/histogram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  for (int i = 0; i < 4 && !in.empty(); ++i) {
    auto h = llhist::Histogram::Deserialize(in);
    if (!h) break;
    std::string bytes;
    auto written = (*h)->Serialize([&](std::string_view b) -> base::Result<void> {
      bytes.append(b);
      return {};
    });
    if (!written) continue;  // more bins than the byte form holds
    std::string_view again = bytes;
    auto back = llhist::Histogram::Deserialize(again);
    if (!back || !again.empty() || (*back)->Bins() != (*h)->Bins()) std::abort();
    (void)(*h)->MarshalJSON();
  }
  auto h = llhist::Histogram::NewNoLocks();
  if (h->UnmarshalJSON(fuzz::Text(data, size))) (void)h->MarshalJSON();
  return 0;
}
