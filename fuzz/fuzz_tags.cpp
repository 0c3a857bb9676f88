// Tag search replies and metric-locators files (latest values included), and
// the count-only reply. What reads back is written out again.
#include <vector>

#include "drovelkit/tags.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<drovelkit::FindTagsItem> items;
  if (fuzz::DecodeJSON(data, size, [&](simdjson::ondemand::document& doc) {
        return drovelkit::ReadFindTagsItems(doc, items);
      })) {
    (void)drovelkit::MarshalFindTagsItems(items);
  }
  drovelkit::FindTagsCount count;
  (void)fuzz::DecodeJSON(data, size, [&](simdjson::ondemand::document& doc) {
    return drovelkit::ReadFindTagsCount(doc, count);
  });
  return 0;
}
