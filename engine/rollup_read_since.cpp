// A catch-up pass sends of each period only the blocks that reach its cut.
// The rollup reads take no range, so the whole period is read and the older
// blocks are left out here; a block that straddles the cut goes whole, and
// the destination merges it over what it holds.
#include <algorithm>

#include <flatbuffers/flatbuffers.h>

#include "engine/rollup_read.h"
#include "wire/nntbs_merge.h"
#include "wire/nntbs_read.h"

namespace engine {

namespace nntbs = wire::nntbs;

namespace {

// A block's slots run from its floor, one period apart.
bool reaches(uint64_t floor, size_t slots, uint64_t period, uint64_t from) {
  return floor + static_cast<uint64_t>(slots) * period > from;
}

}  // namespace

bool keepBlocksFrom(nntbs::NNTMergeT& merge, uint64_t from) {
  if (!merge.Ops) return false;
  bool any = false;
  for (nntbs::NNTMergeOpT& op : *merge.Ops) {
    if (!op.Nnt) continue;
    for (nntbs::NNTT& nnt : *op.Nnt) {
      if (!nnt.Blocks) continue;
      std::erase_if(*nnt.Blocks, [&](const nntbs::NNTBlockT& b) {
        return !reaches(b.BlockFloor, b.Data ? b.Data->size() : 0, nnt.Period, from);
      });
      any = any || !nnt.Blocks->empty();
    }
    std::erase_if(*op.Nnt, [](const nntbs::NNTT& nnt) { return !nnt.Blocks || nnt.Blocks->empty(); });
  }
  std::erase_if(*merge.Ops, [](const nntbs::NNTMergeOpT& op) { return !op.Nnt || op.Nnt->empty(); });
  return any;
}

base::Result<bool> keepBlocksFrom(RollupBuffer& buffer, uint64_t from) {
  if (auto v = buffer.verify(); !v) return base::Fail(v.error());
  // Counted on the bytes first: a buffer whose blocks all reach the cut, or
  // none does, is not encoded again.
  size_t blocks = 0, kept = 0;
  const nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(buffer.view());
  nntbs::ForEachBlock(root, [&](const nntbs::NNT& nnt, const nntbs::NNTBlock& block) {
    ++blocks;
    if (reaches(block.BlockFloor(), block.DataLength(), nnt.Period(), from)) ++kept;
  });
  if (kept == 0) return false;
  if (kept == blocks) return true;
  nntbs::NNTMergeT merge = nntbs::UnpackNNTMerge(buffer.view());
  keepBlocksFrom(merge, from);
  flatbuffers::FlatBufferBuilder builder(buffer.size() + 1024);
  buffer = RollupBuffer(nntbs::writeNNTMerge(merge, builder));
  if (auto v = buffer.verify(); !v) return base::Fail(v.error());
  return true;
}

}  // namespace engine
