// An NNT file as a source node sends it: opened by libdrovel, every slot
// read, then converted into a rollup merge buffer, which must verify.
#include <cstdlib>
#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "drovel/nnt.h"
#include "drovelkit/tags.h"
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_metric.h"
#include "engine/nnt.h"
#include "engine/rollup_read.h"

namespace {

// Reads every slot through the C interface.
void ReadSlots(nnt_handle_readfast* h) {
  uint64_t epoch = 0, apocalypse = 0;
  if (nnt_get_fast_epoch(h, &epoch) < 0 || nnt_get_fast_apocalypse(h, &apocalypse) < 0) std::abort();
  if (apocalypse < epoch) std::abort();
  nnt_multitype m;
  const uint64_t period = h->hdr.period;
  for (uint64_t off : {uint64_t{0}, uint64_t{1}, period - 1, period + 1, apocalypse - epoch, ~uint64_t{0}}) {
    (void)nnt_get_fast(h, epoch + off, &m);
  }
  (void)nnt_get_fast(h, epoch - 1, &m);
  for (uint64_t t = epoch; t < apocalypse; t += period) {
    if (nnt_get_fast(h, t, &m) < 0) std::abort();
    (void)libdrovel::nntMultitypeType(m);
    if (t > ~uint64_t{0} - period) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const drovelkit::FindTagsItem metric = fuzz::Metric("rollup metric", "numeric");
  std::string_view bytes = fuzz::Text(data, size);
  auto handle = engine::nntAcquireTransient(bytes);
  if (!handle) return 0;
  ReadSlots(handle->get());
  handle->Release();

  // A slot of a type the conversion does not take fails it with an error.
  auto merge = engine::convertNNTMetricToNNTBS(bytes, metric, fuzz::kAccount);
  if (!merge || !*merge) return 0;
  flatbuffers::FlatBufferBuilder builder(1024);
  std::vector<uint8_t> out = wire::nntbs::writeNNTMerge(**merge, builder);
  std::string_view encoded(reinterpret_cast<const char*>(out.data()), out.size());
  if (!engine::verifyNNTMerge(encoded)) std::abort();
  (void)engine::readNNTMergeTimeRange(encoded);
  return 0;
}
