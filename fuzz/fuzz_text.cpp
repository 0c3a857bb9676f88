// The record stream of a text read, as a source node sends it.
#include "drovelkit/tags.h"
#include "fuzz/fuzz.h"
#include "migrate/opts.h"
#include "migrate/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const drovelkit::FindTagsItem metric = [] {
    migrate::opts.DestAccount = 7;
    drovelkit::FindTagsItem m;
    m.UUID = "6a3e1b50-2f0c-4b8e-9d51-0c2f6a7e9b14";
    m.MetricName = "text metric";
    m.Type = "text";
    return m;
  }();
  auto records = migrate::parseTextMetric(metric, fuzz::Text(data, size));
  if (records) (void)migrate::readTextTimeRange(*records);
  return 0;
}
