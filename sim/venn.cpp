#include "sim/venn.h"

#include <flatbuffers/flatbuffers.h>

#include "wire/nntbs_fbs.h"
#include "wire/nntbs_merge.h"
#include "sim/codec.h"
#include "sim/rollup.h"

namespace sim {

namespace {

Datum ReadDatum(const nntbs::NNTDatum& in) {
  Datum d;
  d.zero = in.zero();
  d.count = in.count();
  d.stddev = in.stddev();
  d.value_type = static_cast<uint8_t>(in.value_type());
  d.derivative = in.derivative();
  d.derivative_stddev = in.derivative_stddev();
  d.counter = in.counter();
  d.counter_stddev = in.counter_stddev();
  if (d.value_type >= 1 && d.value_type <= 7) {
    // A member table that is missing reads as one with default fields.
    d.has_value = true;
    switch (in.value_type()) {
      case nntbs::NumericValue_IntValue:
        if (auto v = in.value_as_IntValue()) d.i = v->v();
        break;
      case nntbs::NumericValue_UintValue:
        if (auto v = in.value_as_UintValue()) d.u = v->v();
        break;
      case nntbs::NumericValue_LongValue:
        if (auto v = in.value_as_LongValue()) d.i = v->v();
        break;
      case nntbs::NumericValue_UlongValue:
        if (auto v = in.value_as_UlongValue()) d.u = v->v();
        break;
      case nntbs::NumericValue_DoubleValue:
        if (auto v = in.value_as_DoubleValue()) d.d = v->v();
        break;
      case nntbs::NumericValue_AbsentValue:
        if (auto v = in.value_as_AbsentValue()) d.v = v->v();
        break;
      case nntbs::NumericValue_NullValue:
        if (auto v = in.value_as_NullValue()) d.v = v->v(), d.orig_type = v->orig_type();
        break;
      default:
        break;
    }
  }
  return d;
}

RollupOp ReadOp(const nntbs::NNTMergeOp& op) {
  RollupOp out;
  const nntbs::MetricInfo* info = op.metric();
  const nntbs::MetricLocator* loc = info ? info->metric_locator() : nullptr;
  if (!loc || !loc->check_uuid() || loc->check_uuid()->size() != 16 || !loc->metric_name() ||
      loc->metric_name()->size() == 0) {
    return out;
  }
  out.key.uuid = FormatUUID(loc->check_uuid()->data());
  out.key.name = loc->metric_name()->str();
  if (loc->stream_tags() && loc->stream_tags()->size() > 0) {
    out.key.name += "|ST[";
    bool first = true;
    for (const flatbuffers::String* t : *loc->stream_tags()) {
      if (!first) out.key.name += ',';
      first = false;
      out.key.name += t->str();
    }
    out.key.name += ']';
  }
  out.account_id = info->account_id();
  if (op.nnt()) {
    for (const nntbs::NNT* nnt : *op.nnt()) {
      RollupSeriesIn s;
      s.period = nnt->period();
      s.epoch = nnt->epoch();
      s.apocalypse = nnt->apocalypse();
      if (s.period == 0) return out;
      if (nnt->blocks()) {
        for (const nntbs::NNTBlock* b : *nnt->blocks()) {
          if (!b->data() || b->data()->size() != static_cast<uint32_t>(kEntriesInABlock)) return out;
          Block block;
          block.type = b->type();
          block.crc = b->crc();
          block.version = b->version();
          block.creation_us = b->creation_us();
          for (int i = 0; i < kEntriesInABlock; ++i) block.data[i] = ReadDatum(*b->data()->Get(static_cast<uint32_t>(i)));
          s.blocks.emplace_back(b->block_floor(), block);
        }
      }
      out.series.push_back(std::move(s));
    }
  }
  out.valid = true;
  return out;
}

}  // namespace

base::Result<RollupMergeIn> DecodeRollupMerge(std::string_view bytes) {
  if (bytes.size() < 8 || !flatbuffers::BufferHasIdentifier(bytes.data(), nntbs::NNTMergeIdentifier())) {
    return base::Failf("invalid rollup merge buffer: no \"VENN\" identifier");
  }
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!nntbs::VerifyNNTMergeBuffer(verifier)) return base::Failf("invalid rollup merge buffer: the buffer does not verify");
  const nntbs::NNTMerge* root = nntbs::GetNNTMerge(bytes.data());
  RollupMergeIn out;
  if (root->ops()) {
    for (const nntbs::NNTMergeOp* op : *root->ops()) out.ops.push_back(ReadOp(*op));
  }
  return out;
}

std::string EncodeRollupMerge(const MetricKey& key, int64_t account_id, uint64_t period,
                              const std::map<uint64_t, Block>& blocks) {
  migrate::NNTT nnt;
  nnt.Period = static_cast<uint32_t>(period);
  if (!blocks.empty()) {
    nnt.Epoch = blocks.begin()->first;
    nnt.Apocalypse = blocks.rbegin()->first + period * kEntriesInABlock;
  }
  nnt.Blocks.emplace();
  nnt.Blocks->reserve(blocks.size());
  // Equal value records are written once each time anyway; share the absent
  // one, as most entries of a sparse block are absent.
  const migrate::NNTDatumT absent = RecordFromDatum(Datum::Absent());
  for (const auto& [floor, block] : blocks) {
    migrate::NNTBlockT b;
    b.Type = static_cast<migrate::BlockType>(block.type);
    b.Crc = block.crc;
    b.Version = block.version;
    b.BlockFloor = floor;
    b.CreationUs = block.creation_us;
    b.Data.emplace();
    b.Data->reserve(kEntriesInABlock);
    for (const Datum& d : block.data) b.Data->push_back(d == Datum::Absent() ? absent : RecordFromDatum(d));
    nnt.Blocks->push_back(std::move(b));
  }
  migrate::MetricLocatorT loc;
  auto uuid = ParseUUID(key.uuid);
  loc.CheckUuid.emplace(uuid->begin(), uuid->end());
  loc.MetricName = key.name;
  migrate::MetricInfoT info;
  info.MetricLocator = std::move(loc);
  info.AccountId = static_cast<int32_t>(static_cast<uint32_t>(account_id));
  info.CheckCategory = migrate::metricSourceTolvane;
  migrate::NNTMergeOpT op;
  op.Metric = std::move(info);
  op.Nnt.emplace();
  op.Nnt->push_back(std::move(nnt));
  migrate::NNTMergeT merge;
  merge.Ops.emplace();
  merge.Ops->push_back(std::move(op));
  flatbuffers::FlatBufferBuilder builder(1 << 16);
  auto bytes = migrate::writeNNTMerge(merge, builder);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace sim
