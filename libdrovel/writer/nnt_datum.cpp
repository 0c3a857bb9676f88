/*
 * Converts between NNT records and the datum form used in blocks, in both directions, and builds
 * the blocks themselves. Going out, fillNNTDatum fills a datum and a separate value, which the
 * caller has to connect; coming back, nntSlotFromDatum follows the datum's Value pointer. The
 * minimum and maximum fields are not carried either way, so they are 0 after a round trip.
 */
#include "libdrovel/writer/nnt_datum.h"

#include <chrono>
#include <memory>

namespace migrate {

// Stored type number of the original null slot, as the cluster records it.
constexpr int32_t kNullOrigType = 6;

// Does not set d.Value. For absent and null records only v is written and the numbers in d keep
// what they held; on false neither d nor v is touched.
bool fillNNTDatum(const nnt_multitype& m, NNTDatumT& d, NumericValueT& v) {
  switch (nntMultitypeType(m)) {
    case NNT_TYPE_ABSENT:
      v = {NumericValueAbsentValue, AbsentValueT{true}};
      return true;
    case NNT_TYPE_NULL:
      v = {NumericValueNullValue, NullValueT{true, kNullOrigType}};
      return true;
    case NNT_TYPE_INT32:
      v = {NumericValueIntValue, IntValueT{m.value.v_int32}};
      break;
    case NNT_TYPE_UINT32:
      v = {NumericValueUintValue, UintValueT{m.value.v_uint32}};
      break;
    case NNT_TYPE_INT64:
      v = {NumericValueLongValue, LongValueT{m.value.v_int64}};
      break;
    case NNT_TYPE_UINT64:
      v = {NumericValueUlongValue, UlongValueT{m.value.v_uint64}};
      break;
    case NNT_TYPE_DOUBLE:
      v = {NumericValueDoubleValue, DoubleValueT{m.value.v_double}};
      break;
    default:
      return false;
  }
  d.Count = m.count;
  // A stddev not marked present may hold anything, so it is replaced by 0.
  d.Stddev = m.stddev_present != 0 ? m.stddev : 0;
  d.Derivative = m.derivative;
  d.DerivativeStddev = m.derivative_stddev;
  d.Counter = m.counter;
  d.CounterStddev = m.counter_stddev;
  return true;
}

// An empty result is a hole once given to WriteNNT. Both a datum without a value and one of the
// absent type end up that way.
std::optional<nnt_multitype> nntSlotFromDatum(const NNTDatumT& d) {
  nnt_multitype m{};
  if (d.Value == nullptr) return std::nullopt;
  const NumericValueT& v = *d.Value;
  // A member missing from the record reads as 0, as a missing table would.
  auto get = [&v]<typename T>(T) { return std::get_if<T>(&v.Value) ? std::get<T>(v.Value).V : decltype(T::V){}; };
  // The argument passed to get only selects the type to look for; its contents are not read.
  switch (v.Type) {
    case NumericValueIntValue: m.type = NNT_TYPE_INT32, m.value.v_int32 = get(IntValueT{}); break;
    case NumericValueUintValue: m.type = NNT_TYPE_UINT32, m.value.v_uint32 = get(UintValueT{}); break;
    case NumericValueLongValue: m.type = NNT_TYPE_INT64, m.value.v_int64 = get(LongValueT{}); break;
    case NumericValueUlongValue: m.type = NNT_TYPE_UINT64, m.value.v_uint64 = get(UlongValueT{}); break;
    case NumericValueDoubleValue: m.type = NNT_TYPE_DOUBLE, m.value.v_double = get(DoubleValueT{}); break;
    case NumericValueNullValue:
      m.type = NNT_TYPE_NULL;
      // Returns before the statistics are copied, so a null record has zeros in them whatever the
      // datum says.
      return m;
    default:
      return std::nullopt;
  }
  m.count = d.Count;
  // The datum has no presence flag, so a record that had no stddev comes back as having one of 0.
  m.stddev_present = 1;
  m.stddev = d.Stddev;
  m.derivative = d.Derivative;
  m.derivative_stddev = d.DerivativeStddev;
  m.counter = d.Counter;
  m.counter_stddev = d.CounterStddev;
  return m;
}

std::vector<NNTDatumT> makeAbsentData(size_t n) {
  std::vector<NNTDatumT> data(n);
  if (n == 0) return data;
  // All n datums share this one const value, which saves an allocation per slot.
  auto absent = std::make_shared<const NumericValueT>(NumericValueT{NumericValueAbsentValue, AbsentValueT{true}});
  for (NNTDatumT& d : data) d.Value = absent;
  return data;
}

void writeNNTBlock(std::vector<NNTBlockT>& blocks, std::vector<NNTDatumT>&& data, uint64_t blockFloor) {
  // Growing the vector can move the earlier blocks, so references to them must not be kept across
  // calls.
  NNTBlockT& b = blocks.emplace_back();
  b.Type = BlockTypeAll;
  b.Crc = 0;
  b.Version = nntbsBlockVersion;
  b.BlockFloor = blockFloor;
  // Whole seconds since the Unix epoch, whatever the field's name says.
  b.CreationUs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  b.Data = std::move(data);
}

}  // namespace migrate
