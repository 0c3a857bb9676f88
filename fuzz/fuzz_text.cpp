// The record stream of a text read, as a source node sends it.
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_metric.h"
#include "engine/text_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const drovelkit::FindTagsItem metric = fuzz::Metric("text metric", "text");
  auto records = engine::parseTextMetric(metric, fuzz::kAccount, fuzz::Text(data, size));
  if (records) (void)engine::readTextTimeRange(*records);
  return 0;
}
