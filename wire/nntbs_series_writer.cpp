/*
 * Builds a one-series merge buffer straight in the FlatBuffers builder, children before parents.
 * AddDatum writes a datum and keeps its offset in data_, EndBlock turns those offsets into a block
 * and keeps its offset in blocks_, and Finish wraps the blocks in series, metric, op and root.
 * Datums reach the result only through a later EndBlock, so call that before Finish. Finish comes
 * last and once, since it closes the builder.
 */
#include "wire/nntbs_series_writer.h"

#include "wire/nntbs_fbs.h"

namespace wire::nntbs {

namespace fb = ::nntbs;

namespace {

// A record of another kind, or none, reads as zero here, where wire::Member would stop the
// program.
template <typename T>
auto Get(const NumericValueT& v) {
  const T* m = std::get_if<T>(&v.Value);
  return m ? m->V : decltype(T::V){};
}

}  // namespace

void SeriesWriter::AddDatum(const DatumFields& d) {
  // Stays a null offset when no case matches; the datum then leaves the member slot out but still
  // gets the type number.
  flatbuffers::Offset<void> value;
  const NumericValueT& v = d.Value;
  switch (v.Type) {
    case NumericValueIntValue:
      value = fb::CreateIntValue(b_, Get<IntValueT>(v)).Union();
      break;
    case NumericValueUintValue:
      value = fb::CreateUintValue(b_, Get<UintValueT>(v)).Union();
      break;
    case NumericValueLongValue:
      value = fb::CreateLongValue(b_, Get<LongValueT>(v)).Union();
      break;
    case NumericValueUlongValue:
      value = fb::CreateUlongValue(b_, Get<UlongValueT>(v)).Union();
      break;
    case NumericValueDoubleValue:
      value = fb::CreateDoubleValue(b_, Get<DoubleValueT>(v)).Union();
      break;
    case NumericValueAbsentValue:
      value = fb::CreateAbsentValue(b_, Get<AbsentValueT>(v)).Union();
      break;
    case NumericValueNullValue: {
      const NullValueT* n = std::get_if<NullValueT>(&v.Value);
      value = fb::CreateNullValue(b_, n && n->V, n ? n->OrigType : 0).Union();
      break;
    }
    default:
      break;  // no type, or a type number without a member
  }
  data_.push_back(fb::CreateNNTDatum(b_, d.Zero, d.Count, d.Stddev, static_cast<fb::NumericValue>(v.Type), value,
                                     d.Derivative, d.DerivativeStddev, d.Counter, d.CounterStddev));
}

void SeriesWriter::EndBlock(const NNTBlockT& block) {
  // The vector is an argument, so it is complete before the block's table is opened; the builder
  // can't nest the two. A block without datums gets an empty vector, not an absent one.
  blocks_.push_back(fb::CreateNNTBlock(b_, static_cast<fb::BlockType>(block.Type), block.Crc, block.Version,
                                       block.BlockFloor, block.CreationUs,
                                       b_.CreateVector(data_.data(), data_.size())));
  data_.clear();
}

std::string SeriesWriter::Finish(std::span<const uint8_t> checkUuid, std::string_view metricName, int32_t accountId,
                                 uint64_t epoch, uint64_t apocalypse, uint32_t period) {
  auto nnt = fb::CreateNNT(b_, epoch, apocalypse, period, b_.CreateVector(blocks_));
  // The UUID's byte vector in string form, as every packer of ours writes it.
  auto uuid = b_.CreateString(reinterpret_cast<const char*>(checkUuid.data()), checkUuid.size());
  auto name = b_.CreateString(metricName.data(), metricName.size());
  // A FlatBuffers string is laid out as a byte vector plus a closing zero its length doesn't
  // count, so its offset can stand for a vector: 16 UUID bytes read back as length 16.
  auto locator = fb::CreateMetricLocator(b_, flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(uuid.o), name);
  auto info = fb::CreateMetricInfo(b_, locator, accountId, b_.CreateString(""), metricSourceTolvane);
  auto op = fb::CreateNNTMergeOp(b_, info, b_.CreateVector(&nnt, 1));
  fb::FinishNNTMergeBuffer(b_, fb::CreateNNTMerge(b_, b_.CreateVector(&op, 1)));
  // The bytes belong to b_, so they are copied out to outlive the writer.
  return std::string(reinterpret_cast<const char*>(b_.GetBufferPointer()), b_.GetSize());
}

}  // namespace wire::nntbs
