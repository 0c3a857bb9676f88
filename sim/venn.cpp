#include "sim/venn.h"

#include <array>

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
        s.blocks.reserve(nnt->blocks()->size());
        for (const nntbs::NNTBlock* b : *nnt->blocks()) {
          if (!b->data() || b->data()->size() != static_cast<uint32_t>(kEntriesInABlock)) return out;
          auto& [floor, block] = s.blocks.emplace_back();
          floor = b->block_floor();
          block.type = b->type();
          block.crc = b->crc();
          block.version = b->version();
          block.creation_us = b->creation_us();
          for (int i = 0; i < kEntriesInABlock; ++i) block.data[i] = ReadDatum(*b->data()->Get(static_cast<uint32_t>(i)));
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

namespace {

// One datum table, written straight into the buffer.
flatbuffers::Offset<nntbs::NNTDatum> WriteDatum(flatbuffers::FlatBufferBuilder& b, const Datum& d) {
  flatbuffers::Offset<void> value;
  switch (d.value_type) {
    case nntbs::NumericValue_IntValue: value = nntbs::CreateIntValue(b, static_cast<int32_t>(d.i)).Union(); break;
    case nntbs::NumericValue_UintValue: value = nntbs::CreateUintValue(b, static_cast<uint32_t>(d.u)).Union(); break;
    case nntbs::NumericValue_LongValue: value = nntbs::CreateLongValue(b, d.i).Union(); break;
    case nntbs::NumericValue_UlongValue: value = nntbs::CreateUlongValue(b, d.u).Union(); break;
    case nntbs::NumericValue_DoubleValue: value = nntbs::CreateDoubleValue(b, d.d).Union(); break;
    case nntbs::NumericValue_AbsentValue: value = nntbs::CreateAbsentValue(b, d.v).Union(); break;
    case nntbs::NumericValue_NullValue: value = nntbs::CreateNullValue(b, d.v, d.orig_type).Union(); break;
    default: break;  // no type, or a type number without a member
  }
  return nntbs::CreateNNTDatum(b, d.zero, d.count, d.stddev, static_cast<nntbs::NumericValue>(d.value_type), value,
                               d.derivative, d.derivative_stddev, d.counter, d.counter_stddev);
}

}  // namespace

std::string EncodeRollupMerge(const MetricKey& key, int64_t account_id, uint64_t period,
                              const std::map<uint64_t, Block>& blocks) {
  // Written with the builder directly: a reply holds thousands of datums,
  // and building each as an object first cost more than writing it.
  flatbuffers::FlatBufferBuilder b(1 << 16);
  std::vector<flatbuffers::Offset<nntbs::NNTBlock>> block_offsets;
  block_offsets.reserve(blocks.size());
  std::array<flatbuffers::Offset<nntbs::NNTDatum>, kEntriesInABlock> data;
  for (const auto& [floor, block] : blocks) {
    for (int i = 0; i < kEntriesInABlock; ++i) data[i] = WriteDatum(b, block.data[i]);
    block_offsets.push_back(nntbs::CreateNNTBlock(b, static_cast<nntbs::BlockType>(block.type), block.crc,
                                                  block.version, floor, block.creation_us,
                                                  b.CreateVector(data.data(), data.size())));
  }
  uint64_t epoch = 0, apocalypse = 0;
  if (!blocks.empty()) {
    epoch = blocks.begin()->first;
    apocalypse = blocks.rbegin()->first + period * kEntriesInABlock;
  }
  auto nnt = nntbs::CreateNNT(b, epoch, apocalypse, static_cast<uint32_t>(period), b.CreateVector(block_offsets));
  auto uuid = ParseUUID(key.uuid);
  // The UUID's byte vector in string form, as every packer of ours writes it.
  auto uuid_bytes = b.CreateString(reinterpret_cast<const char*>(uuid->data()), uuid->size());
  auto name = b.CreateString(key.name);
  auto locator = nntbs::CreateMetricLocator(b, flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(uuid_bytes.o), name);
  auto info = nntbs::CreateMetricInfo(b, locator, static_cast<int32_t>(static_cast<uint32_t>(account_id)),
                                      b.CreateString(""), migrate::metricSourceTolvane);
  auto op = nntbs::CreateNNTMergeOp(b, info, b.CreateVector(&nnt, 1));
  nntbs::FinishNNTMergeBuffer(b, nntbs::CreateNNTMerge(b, b.CreateVector(&op, 1)));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

}  // namespace sim
