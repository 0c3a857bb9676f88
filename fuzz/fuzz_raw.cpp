// Replies of the raw endpoints: the samples of a raw read and the summary of
// a write.
#include <vector>

#include "drovelkit/raw.h"
#include "fuzz/fuzz_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<drovelkit::RawNumericValue> values;
  (void)fuzz::DecodeJSON(
      data, size, [&](simdjson::ondemand::document& doc) { return drovelkit::ReadRawNumericValues(doc, values); });
  drovelkit::QuarnelPutResponse put;
  (void)fuzz::DecodeJSON(
      data, size, [&](simdjson::ondemand::document& doc) { return drovelkit::ReadQuarnelPutResponse(doc, put); });
  return 0;
}
