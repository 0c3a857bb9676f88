/*
 * Converts rollup slots to merge datums and back, and builds the blocks that hold them. Both
 * directions switch on the type tag and copy the matching union member, then the count, standard
 * deviation and rates shared by the numeric types. Minimum and maximum fields have no place in the
 * mapping, so a slot that goes through a datum comes back with them as 0. makeAbsentData supplies
 * filler datums, and writeNNTBlock wraps a finished datum list as a block.
 */
#include "libdrovel/datum/slot_datum.h"

#include <chrono>
#include <memory>

namespace libdrovel {

namespace nntbs = wire::nntbs;

// Stored type number of the original null slot, as the cluster records it.
constexpr int32_t kNullOrigType = 6;

// Absent and null return early and leave `d` untouched, so a reused datum would keep its old count
// and rates. Numeric types break out of the switch to the shared copy at the end.
bool fillNNTDatum(const nnt_multitype& m, nntbs::NNTDatumT& d, nntbs::NumericValueT& v) {
  switch (nntMultitypeType(m)) {
    case NNT_TYPE_ABSENT:
      v = {nntbs::NumericValueAbsentValue, nntbs::AbsentValueT{true}};
      return true;
    case NNT_TYPE_NULL:
      v = {nntbs::NumericValueNullValue, nntbs::NullValueT{true, kNullOrigType}};
      return true;
    case NNT_TYPE_INT32:
      v = {nntbs::NumericValueIntValue, nntbs::IntValueT{m.value.v_int32}};
      break;
    case NNT_TYPE_UINT32:
      v = {nntbs::NumericValueUintValue, nntbs::UintValueT{m.value.v_uint32}};
      break;
    case NNT_TYPE_INT64:
      v = {nntbs::NumericValueLongValue, nntbs::LongValueT{m.value.v_int64}};
      break;
    case NNT_TYPE_UINT64:
      v = {nntbs::NumericValueUlongValue, nntbs::UlongValueT{m.value.v_uint64}};
      break;
    case NNT_TYPE_DOUBLE:
      v = {nntbs::NumericValueDoubleValue, nntbs::DoubleValueT{m.value.v_double}};
      break;
    default:
      return false;
  }
  d.Count = m.count;
  // Without the flag the slot's stddev holds nothing meaningful, so 0 is stored instead of that
  // leftover.
  d.Stddev = m.stddev_present != 0 ? m.stddev : 0;
  d.Derivative = m.derivative;
  d.DerivativeStddev = m.derivative_stddev;
  d.Counter = m.counter;
  d.CounterStddev = m.counter_stddev;
  return true;
}

std::optional<nnt_multitype> nntSlotFromDatum(const nntbs::NNTDatumT& d) {
  // Zeroed first, so fields a datum does not carry, such as min and max, read as 0.
  nnt_multitype m{};
  if (d.Value == nullptr) return std::nullopt;
  const nntbs::NumericValueT& v = *d.Value;
  // A member missing from the record reads as 0, as a missing table would.
  auto get = [&v]<typename T>(T) { return std::get_if<T>(&v.Value) ? std::get<T>(v.Value).V : decltype(T::V){}; };
  // The tag alone decides the slot type; if the union holds a different member, the type stays and
  // the value becomes 0.
  switch (v.Type) {
    case nntbs::NumericValueIntValue:
      m.type = NNT_TYPE_INT32, m.value.v_int32 = get(nntbs::IntValueT{});
      break;
    case nntbs::NumericValueUintValue:
      m.type = NNT_TYPE_UINT32, m.value.v_uint32 = get(nntbs::UintValueT{});
      break;
    case nntbs::NumericValueLongValue:
      m.type = NNT_TYPE_INT64, m.value.v_int64 = get(nntbs::LongValueT{});
      break;
    case nntbs::NumericValueUlongValue:
      m.type = NNT_TYPE_UINT64, m.value.v_uint64 = get(nntbs::UlongValueT{});
      break;
    case nntbs::NumericValueDoubleValue:
      m.type = NNT_TYPE_DOUBLE, m.value.v_double = get(nntbs::DoubleValueT{});
      break;
    case nntbs::NumericValueNullValue:
      m.type = NNT_TYPE_NULL;
      // Returns before the shared copy, so a null slot has zero count and rates whatever the datum
      // says.
      return m;
    // Absent datums end here too: they give no slot, unlike null ones.
    default:
      return std::nullopt;
  }
  m.count = d.Count;
  // A datum has no presence flag, so a slot that had no deviation comes back as having one of 0.
  m.stddev_present = 1;
  m.stddev = d.Stddev;
  m.derivative = d.Derivative;
  m.derivative_stddev = d.DerivativeStddev;
  m.counter = d.Counter;
  m.counter_stddev = d.CounterStddev;
  return m;
}

std::vector<nntbs::NNTDatumT> makeAbsentData(size_t n) {
  std::vector<nntbs::NNTDatumT> data(n);
  if (n == 0) return data;
  // One allocation serves all n datums. The record is const because a change through one would
  // show in the rest; to fill a slot, point its Value at another record.
  auto absent = std::make_shared<const nntbs::NumericValueT>(
      nntbs::NumericValueT{nntbs::NumericValueAbsentValue, nntbs::AbsentValueT{true}});
  for (nntbs::NNTDatumT& d : data) d.Value = absent;
  return data;
}

// `blockFloor` is stored as given, with no alignment here, so the caller passes a time already on
// a block boundary, as getNNTBlockFloor computes it.
void writeNNTBlock(std::vector<nntbs::NNTBlockT>& blocks, std::vector<nntbs::NNTDatumT>&& data, uint64_t blockFloor) {
  nntbs::NNTBlockT& b = blocks.emplace_back();
  b.Type = nntbs::BlockTypeAll;
  b.Crc = 0;
  b.Version = nntbs::nntbsBlockVersion;
  b.BlockFloor = blockFloor;
  // Whole seconds since the Unix epoch, whatever the field's name says.
  b.CreationUs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  b.Data = std::move(data);
}

}  // namespace libdrovel
