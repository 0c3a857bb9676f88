// Tag search replies and metric-locators files (latest values included), and
// the count-only reply. What reads back is written out as a locators file and
// must read back the same.
#include <cstdlib>
#include <vector>

#include "drovelkit/tags.h"
#include "fuzz/fuzz_json.h"

namespace {

base::Result<void> ReadItems(std::string body, std::vector<drovelkit::FindTagsItem>& items) {
  return drovelkit::decodeJSON(
      &body, [&](simdjson::ondemand::document& doc) { return drovelkit::ReadFindTagsItems(doc, items); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<drovelkit::FindTagsItem> items;
  if (ReadItems(std::string(fuzz::Text(data, size)), items)) {
    auto written = drovelkit::MarshalFindTagsItems(items);
    if (!written) std::abort();
    std::vector<drovelkit::FindTagsItem> back;
    if (!ReadItems(*written, back) || back != items) std::abort();
  }
  drovelkit::FindTagsCount count;
  (void)fuzz::DecodeJSON(data, size,
                         [&](simdjson::ondemand::document& doc) { return drovelkit::ReadFindTagsCount(doc, count); });
  return 0;
}
