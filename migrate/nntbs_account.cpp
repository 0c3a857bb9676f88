// Rollup buffers read from a source carry the source's account in every
// metric; the destination files a metric under the account its buffer names,
// so a buffer is given the run's destination account before it is written.
#include <flatbuffers/flatbuffers.h>

#include "migrate/nntbs.h"
#include "wire/nntbs_read.h"
#include "wire/nntbs_merge.h"

namespace migrate {

namespace nntbs = wire::nntbs;

base::Result<> setNNTMergeAccount(engine::RollupBuffer& buffer, int32_t account) {
  if (auto v = buffer.verify(); !v) return base::Fail(v.error());
  if (nntbs::SetNNTMergeAccountInPlace(buffer.mutableData(), account)) return {};
  nntbs::NNTMergeT merge = nntbs::UnpackNNTMerge(buffer.view());
  for (nntbs::NNTMergeOpT& op : *merge.Ops) {
    if (op.Metric) op.Metric->AccountId = account;
  }
  flatbuffers::FlatBufferBuilder builder(buffer.size() + 1024);
  buffer = engine::RollupBuffer(nntbs::writeNNTMerge(merge, builder));
  return buffer.verify();
}

}  // namespace migrate
