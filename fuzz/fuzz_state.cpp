// A node's "/state" reply.
#include "drovelkit/state.h"
#include "fuzz/fuzz_json.h"

// The decode result is dropped because a refused reply is a normal outcome; each input fills a
// fresh state.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drovelkit::NodeState state;
  (void)fuzz::DecodeJSON(data, size,
                         [&](simdjson::ondemand::document& doc) { return drovelkit::ReadNodeState(doc, state); });
  return 0;
}
