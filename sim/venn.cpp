/*
 * Converts between rollup merge FlatBuffers and the simulator's own blocks. Decoding verifies the
 * bytes once, then walks ops, series, blocks and entries, marking each op valid or not so that one
 * bad op does not refuse the others. Encoding appends a metric's blocks to a series writer in
 * floor order and finishes them as one series.
 */
#include "sim/venn.h"

#include "wire/nntbs_merge.h"
#include "wire/nntbs_read.h"
#include "wire/nntbs_series_writer.h"
#include "sim/codec.h"
#include "sim/rollup.h"

namespace sim {

namespace nntbs = wire::nntbs;

namespace {

Datum ReadDatum(const nntbs::NNTDatum& in) {
  Datum d;
  d.zero = in.Zero();
  d.count = in.Count();
  d.stddev = in.Stddev();
  d.derivative = in.Derivative();
  d.derivative_stddev = in.DerivativeStddev();
  d.counter = in.Counter();
  d.counter_stddev = in.CounterStddev();
  // A member table that is missing reads as one with default fields.
  SetDatumValue(d, in.Value());
  return d;
}

// valid is set only at the very end, so an op returned early is marked invalid even though its key
// and some of its series may be filled in.
RollupOp ReadOp(const nntbs::NNTMergeOp& op) {
  RollupOp out;
  nntbs::MetricInfo info;
  nntbs::MetricLocator loc;
  // FormatUUID gets a bare pointer without a length, so the check for 16 bytes has to come before
  // it.
  if (!op.Metric(info) || !info.Locator(loc) || loc.CheckUuid().size() != 16 || loc.MetricName().empty()) {
    return out;
  }
  out.key.uuid = FormatUUID(loc.CheckUuid().data());
  out.key.name = std::string(loc.MetricName());
  // Stream tags become part of the stored name, in buffer order: "cpu" with tags "a:1" and "b:2"
  // becomes "cpu|ST[a:1,b:2]".
  if (loc.StreamTagsLength() > 0) {
    out.key.name += "|ST[";
    for (size_t i = 0; i < loc.StreamTagsLength(); ++i) {
      if (i > 0) out.key.name += ',';
      out.key.name += loc.StreamTags(i);
    }
    out.key.name += ']';
  }
  out.account_id = info.AccountId();
  nntbs::NNT nnt;
  for (size_t j = 0; op.Nnt(nnt, j); ++j) {
    RollupSeriesIn s;
    s.period = nnt.Period();
    s.epoch = nnt.Epoch();
    s.apocalypse = nnt.Apocalypse();
    if (s.period == 0) return out;
    s.blocks.reserve(nnt.BlocksLength());
    nntbs::NNTBlock b;
    for (size_t k = 0; nnt.Blocks(b, k); ++k) {
      // The loop below reads a fixed number of entries, so a block of any other length invalidates
      // the whole op.
      if (!b.HasData() || b.DataLength() != static_cast<size_t>(kEntriesInABlock)) return out;
      auto& [floor, block] = s.blocks.emplace_back();
      floor = b.BlockFloor();
      block.type = b.Type();
      block.crc = b.Crc();
      block.version = b.Version();
      block.creation_us = b.CreationUs();
      nntbs::NNTDatum d;
      for (int i = 0; i < kEntriesInABlock; ++i) {
        b.Data(d, static_cast<size_t>(i));
        block.data[i] = ReadDatum(d);
      }
    }
    out.series.push_back(std::move(s));
  }
  out.valid = true;
  return out;
}

}  // namespace

base::Result<RollupMergeIn> DecodeRollupMerge(std::string_view bytes) {
  switch (nntbs::CheckNNTMergeBuffer(bytes)) {
    case wire::BufferCheck::kOk:
      break;
    case wire::BufferCheck::kTooShort:
    case wire::BufferCheck::kNoIdentifier:
      return base::Failf("invalid rollup merge buffer: no \"{}\" identifier", nntbs::nntMergeFileIdentifier);
    case wire::BufferCheck::kMalformed:
      return base::Failf("invalid rollup merge buffer: the buffer does not verify");
  }
  const nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(bytes);
  RollupMergeIn out;
  nntbs::NNTMergeOp op;
  // Invalid ops are kept too, so the result has one entry for each op in the buffer.
  for (size_t i = 0; root.Ops(op, i); ++i) out.ops.push_back(ReadOp(op));
  return out;
}

namespace {

nntbs::DatumFields Fields(const Datum& d) {
  nntbs::DatumFields f;
  f.Zero = d.zero;
  f.Count = d.count;
  f.Stddev = d.stddev;
  f.Value = ValueFromDatum(d);
  f.Derivative = d.derivative;
  f.DerivativeStddev = d.derivative_stddev;
  f.Counter = d.counter;
  f.CounterStddev = d.counter_stddev;
  return f;
}

}  // namespace

std::string EncodeRollupMerge(const MetricKey& key, int64_t account_id, uint64_t period,
                              const std::map<uint64_t, Block>& blocks) {
  nntbs::SeriesWriter w;
  for (const auto& [floor, block] : blocks) {
    // Entries go to the writer before EndBlock, whose argument carries only the block's header
    // fields.
    for (int i = 0; i < kEntriesInABlock; ++i) w.AddDatum(Fields(block.data[i]));
    nntbs::NNTBlockT b;
    b.Type = static_cast<nntbs::BlockType>(block.type);
    b.Crc = block.crc;
    b.Version = block.version;
    b.BlockFloor = floor;
    b.CreationUs = block.creation_us;
    w.EndBlock(b);
  }
  uint64_t epoch = 0, apocalypse = 0;
  // The map is sorted by floor. With 127 entries a block, period 60 and blocks at 7620000 and
  // 7627620, epoch is 7620000 and apocalypse 7627620 + 7620 = 7635240.
  if (!blocks.empty()) {
    epoch = blocks.begin()->first;
    apocalypse = blocks.rbegin()->first + period * kEntriesInABlock;
  }
  auto uuid = ParseUUID(key.uuid);
  return w.Finish(*uuid, key.name, static_cast<int32_t>(static_cast<uint32_t>(account_id)), epoch, apocalypse,
                  static_cast<uint32_t>(period));
}

}  // namespace sim
