// A node's "/stats.json" reply, read as the client reads it and parsed alone.
#include "drovelkit/stats.h"
#include "fuzz/fuzz_json.h"

namespace {

void Lookups(const drovelkit::Stats& s) {
  (void)s.Identity();
  (void)s.CurrentTopology();
  (void)s.NextTopology();
  (void)s.SemVer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drovelkit::Stats stats;
  if (fuzz::DecodeJSON(data, size,
                       [&](simdjson::ondemand::document& doc) { return drovelkit::ReadStats(doc, stats); })) {
    Lookups(stats);
  }
  if (auto parsed = drovelkit::Stats::Parse(fuzz::Text(data, size))) Lookups(*parsed);
  return 0;
}
