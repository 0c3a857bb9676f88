/*
 * Converts metric data between its forms: raw samples to slots, slots to blocks or a dense NNT
 * file, and values between Datum, wire record and nnt_multitype, with the wire record as the
 * middle step. SlotDeriver takes samples through Add, hands a slot to its sink once a sample falls
 * in another one, and needs Finish to hand over the last.
 */
#include "sim/rollup.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include "libdrovel/datum/slot_datum.h"
#include "libdrovel/writer/nnt_writer.h"

namespace sim {

// Narrows i and u to 32 bits for the int and uint types. A type number without a case is kept in
// Type while Value stays as default-constructed.
wire::nntbs::NumericValueT ValueFromDatum(const Datum& d) {
  wire::nntbs::NumericValueT v;
  v.Type = static_cast<wire::nntbs::NumericValue>(d.value_type);
  switch (v.Type) {
    case wire::nntbs::NumericValueIntValue:
      v.Value = wire::nntbs::IntValueT{static_cast<int32_t>(d.i)};
      break;
    case wire::nntbs::NumericValueUintValue:
      v.Value = wire::nntbs::UintValueT{static_cast<uint32_t>(d.u)};
      break;
    case wire::nntbs::NumericValueLongValue:
      v.Value = wire::nntbs::LongValueT{d.i};
      break;
    case wire::nntbs::NumericValueUlongValue:
      v.Value = wire::nntbs::UlongValueT{d.u};
      break;
    case wire::nntbs::NumericValueDoubleValue:
      v.Value = wire::nntbs::DoubleValueT{d.d};
      break;
    case wire::nntbs::NumericValueAbsentValue:
      v.Value = wire::nntbs::AbsentValueT{d.v};
      break;
    case wire::nntbs::NumericValueNullValue:
      v.Value = wire::nntbs::NullValueT{d.v, d.orig_type};
      break;
    default:
      break;  // no type, or a type number without a member
  }
  return v;
}

// The alternative held in v.Value, not Type, selects the member written. The others keep what they
// had, so DatumFromRecord passes a fresh Datum.
void SetDatumValue(Datum& d, const wire::nntbs::NumericValueT& v) {
  d.value_type = v.Type;
  d.has_value = d.value_type >= wire::nntbs::NumericValueIntValue && d.value_type <= wire::nntbs::NumericValueNullValue;
  std::visit(
      [&d]<typename T>([[maybe_unused]] const T& m) {
        if constexpr (std::is_same_v<T, wire::nntbs::IntValueT> || std::is_same_v<T, wire::nntbs::LongValueT>) {
          d.i = m.V;
        } else if constexpr (std::is_same_v<T, wire::nntbs::UintValueT> ||
                             std::is_same_v<T, wire::nntbs::UlongValueT>) {
          d.u = m.V;
        } else if constexpr (std::is_same_v<T, wire::nntbs::DoubleValueT>) {
          d.d = m.V;
        } else if constexpr (std::is_same_v<T, wire::nntbs::AbsentValueT>) {
          d.v = m.V;
        } else if constexpr (std::is_same_v<T, wire::nntbs::NullValueT>) {
          d.v = m.V;
          d.orig_type = m.OrigType;
        }
      },
      v.Value);
}

wire::nntbs::NNTDatumT RecordFromDatum(const Datum& d) {
  wire::nntbs::NNTDatumT t;
  t.Zero = d.zero;
  t.Count = d.count;
  t.Stddev = d.stddev;
  if (d.value_type != 0) t.Value = std::make_shared<const wire::nntbs::NumericValueT>(ValueFromDatum(d));
  t.Derivative = d.derivative;
  t.DerivativeStddev = d.derivative_stddev;
  t.Counter = d.counter;
  t.CounterStddev = d.counter_stddev;
  return t;
}

Datum DatumFromRecord(const wire::nntbs::NNTDatumT& r) {
  Datum d;
  d.zero = r.Zero;
  d.count = r.Count;
  d.stddev = r.Stddev;
  d.derivative = r.Derivative;
  d.derivative_stddev = r.DerivativeStddev;
  d.counter = r.Counter;
  d.counter_stddev = r.CounterStddev;
  if (r.Value != nullptr) SetDatumValue(d, *r.Value);
  return d;
}

std::optional<Datum> DatumFromSlot(const nnt_multitype& m) {
  wire::nntbs::NNTDatumT record;
  wire::nntbs::NumericValueT value;
  if (!libdrovel::fillNNTDatum(m, record, value)) return std::nullopt;
  // Points at the local value without owning it, which saves an allocation. DatumFromRecord copies
  // the fields out before value goes out of scope, so record must not be kept beyond this
  // function.
  record.Value = std::shared_ptr<const wire::nntbs::NumericValueT>(std::shared_ptr<void>(), &value);
  return DatumFromRecord(record);
}

std::optional<nnt_multitype> SlotFromDatum(const Datum& d) { return libdrovel::nntSlotFromDatum(RecordFromDatum(d)); }

uint64_t BlockFloor(uint64_t t, uint64_t period) { return libdrovel::getNNTBlockFloor(t, period); }

void PutSlotInBlocks(std::map<uint64_t, Block>& blocks, uint64_t t, const nnt_multitype& slot, uint64_t period,
                     uint64_t creation_us) {
  auto datum = DatumFromSlot(slot);
  if (!datum) return;
  const uint64_t floor = BlockFloor(t, period);
  auto [it, fresh] = blocks.try_emplace(floor);
  // A new block starts with every entry absent, so MergeBlock skips the gaps. Later slots of the
  // block keep the creation time set here.
  if (fresh) {
    it->second.creation_us = creation_us;
    it->second.data.fill(Datum::Absent());
  }
  // With period 60, a slot 120 seconds past the floor goes to entry 2.
  it->second.data[(t - floor) / period] = *datum;
}

std::map<uint64_t, Block> BlocksFromSlots(const SlotSeries& slots, uint64_t period, uint64_t creation_us) {
  std::map<uint64_t, Block> blocks;
  for (const auto& [t, slot] : slots) PutSlotInBlocks(blocks, t, slot, period, creation_us);
  return blocks;
}

// An absent posted entry leaves the stored one alone, so a post can add or replace points but not
// erase them. Type, crc, version and creation time come from the post regardless.
void MergeBlock(Block& stored, const Block& posted) {
  for (int i = 0; i < kEntriesInABlock; ++i) {
    if (!posted.data[i].IsAbsent()) stored.data[i] = posted.data[i];
  }
  stored.type = posted.type;
  stored.crc = posted.crc;
  stored.version = posted.version;
  stored.creation_us = posted.creation_us;
}

double SlotDeriver::Moments::Stddev() const {
  if (n < 2) return 0;
  double m = Mean();
  // Samples 1 and 3 give 10 / 2 - 2 * 2 = 1. With nearly equal samples rounding can push the
  // result below zero, where sqrt would return NaN.
  double var = sumsq / n - m * m;
  return var > 0 ? std::sqrt(var) : 0;
}

// C++ division truncates toward zero; this rounds down, so -500 by 1000 gives -1, not 0. Add
// relies on that to keep negative times out of slot 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

SlotDeriver::SlotDeriver(uint64_t period, Sink sink) : period_(static_cast<int64_t>(period)), sink_(std::move(sink)) {}

SlotDeriver::SlotDeriver(uint64_t period, SlotSeries& out)
    : SlotDeriver(period, [&out](uint64_t t, const nnt_multitype& m) { out.Put(t, m); }) {}

void SlotDeriver::Add(int64_t ms, const std::optional<double>& value) {
  // A missing value leaves prev_ alone, so the next rate spans the gap.
  if (!value) return;
  const double v = *value;
  // Samples come in time order, mostly into the slot of the last one: then
  // there is nothing to divide.
  if (ms < slotFromMs_ || ms >= slotToMs_) {
    // With period 60, 125000 ms gives slot 120 and the window from 120000 up to, but not
    // including, 180000. If the window would overflow int64_t it is left empty, and the next
    // sample is divided again.
    slotAt_ = FloorDiv(FloorDiv(ms, 1000), period_) * period_;
    const bool fits = slotAt_ >= INT64_MIN / 1000 && slotAt_ <= INT64_MAX / 1000 - period_;
    slotFromMs_ = fits ? slotAt_ * 1000 : 0;
    slotToMs_ = fits ? (slotAt_ + period_) * 1000 : 0;
  }
  const int64_t t = slotAt_;
  if (t < 0) return;
  if (slot_ && *slot_ != t) {
    Emit();
    acc_ = Acc{};
  }
  slot_ = t;
  acc_.value.Add(v);
  // The rate belongs to the later sample's slot, even across a boundary: 10 at 59000 ms and 16 at
  // 62000 ms give 2 per second in slot 60. A falling value counts as 0 in the counter, and a
  // repeated time adds a value but no rate.
  if (prev_ && ms > prev_->first) {
    double rate = (v - prev_->second) / (static_cast<double>(ms - prev_->first) / 1000.0);
    acc_.rate.Add(rate);
    acc_.counter.Add(rate > 0 ? rate : 0);
  }
  prev_.emplace(ms, v);
}

// Clearing prev_ along with the slot keeps a following series from taking its first rate from this
// one.
void SlotDeriver::Finish() {
  if (slot_) Emit();
  slot_.reset();
  acc_ = Acc{};
  prev_.reset();
}

void SlotDeriver::Emit() {
  nnt_multitype m{};
  m.type = NNT_TYPE_DOUBLE;
  m.count = acc_.value.n;
  m.stddev_present = 1;
  m.stddev = static_cast<float>(acc_.value.Stddev());
  m.value.v_double = acc_.value.Mean();
  m.min = static_cast<float>(acc_.value.min);
  m.max = static_cast<float>(acc_.value.max);
  m.derivative = static_cast<float>(acc_.rate.Mean());
  m.derivative_stddev = static_cast<float>(acc_.rate.Stddev());
  m.derivative_min = static_cast<float>(acc_.rate.min);
  m.derivative_max = static_cast<float>(acc_.rate.max);
  m.counter = static_cast<float>(acc_.counter.Mean());
  m.counter_stddev = static_cast<float>(acc_.counter.Stddev());
  m.counter_min = static_cast<float>(acc_.counter.min);
  m.counter_max = static_cast<float>(acc_.counter.max);
  sink_(static_cast<uint64_t>(*slot_), m);
}

// Samples before first are not used even for a rate, so the first value added has none.
SlotSeries DeriveSlots(const Series<std::optional<double>>& raw, uint64_t period, size_t first) {
  SlotSeries out;
  SlotDeriver deriver(period, out);
  for (size_t k = first; k < raw.size(); ++k) deriver.Add(raw.times[k], raw.values[k]);
  deriver.Finish();
  return out;
}

base::Result<std::string> NNTFile(const SlotSeries& slots, uint64_t period) {
  if (slots.empty()) return base::Failf("no slots");
  const uint64_t epoch = slots.front().first;
  const uint64_t apocalypse = slots.back().first + period;
  // Slots at 60 and 240 with period 60 give epoch 60, apocalypse 300 and n = 4; entries 1 and 2
  // stay absent. This needs the slots in ascending time order.
  const uint64_t n = (apocalypse - epoch) / period;
  // A file is dense; refuse one that would be absurdly large.
  if (n > 50'000'000) return base::Failf("NNT file of {} slots is too large", n);
  std::vector<libdrovel::Slot> dense(n, nnt_multitype{});  // type 0: absent
  for (const auto& [t, slot] : slots) dense[(t - epoch) / period] = slot;
  return libdrovel::WriteNNT(static_cast<uint32_t>(period), epoch, apocalypse, dense);
}

}  // namespace sim
