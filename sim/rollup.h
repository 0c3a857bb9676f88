// Numeric rollups as the nodes keep them: conversions between the NNT slot
// record and the NNTBS datum, blocks of 127 slots by block floor, the rollups
// derived from raw samples, the merge of posted blocks, and NNT files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "drovel/nnt.h"
#include "sim/store.h"
#include "wire/nntbs_merge.h"

namespace sim {

// The NNTBS datum of an NNT slot, by the mapping the migration uses
// (libdrovel/datum/slot_datum.h), so that converted NNT data and NNTBS data
// derived from the same samples agree. Nothing for a slot type that has no
// datum (strings, unknown types).
std::optional<Datum> DatumFromSlot(const nnt_multitype& m);

// The NNT slot of a datum; nothing for an absent datum.
std::optional<nnt_multitype> SlotFromDatum(const Datum& d);

// A stored datum's value as the rollup merge format's value record, and
// back: the type number, and the member's fields where the type has one.
wire::nntbs::NumericValueT ValueFromDatum(const Datum& d);
void SetDatumValue(Datum& d, const wire::nntbs::NumericValueT& v);

// A stored datum as the rollup merge format's record, and back. The record's
// value is a fresh one (none for value type 0).
wire::nntbs::NNTDatumT RecordFromDatum(const Datum& d);
Datum DatumFromRecord(const wire::nntbs::NNTDatumT& r);

// a / b, rounded down.
int64_t FloorDiv(int64_t a, int64_t b);

// (t / period / 127) * period * 127.
uint64_t BlockFloor(uint64_t t, uint64_t period);

// Puts the slot's datum into its block, a new one (every other entry absent,
// created at `creation_us`) when there is none.
void PutSlotInBlocks(std::map<uint64_t, Block>& blocks, uint64_t t, const nnt_multitype& slot, uint64_t period,
                     uint64_t creation_us);

// Blocks holding `slots`, every other entry absent.
std::map<uint64_t, Block> BlocksFromSlots(const SlotSeries& slots, uint64_t period, uint64_t creation_us);

// Stores `posted` over `stored`: entries of `posted` that hold data replace
// the stored ones, absent entries leave them; the block's own fields come
// from `posted`.
void MergeBlock(Block& stored, const Block& posted);

// Rollup slots at one period derived from raw samples given in time order
// (count, mean, standard deviation, rates of change); slots without a present
// sample are left out.
class SlotDeriver {
 public:
  using Sink = std::function<void(uint64_t t, const nnt_multitype& slot)>;
  // Each slot goes to `sink` once complete, or is put into `out`.
  SlotDeriver(uint64_t period, Sink sink);
  SlotDeriver(uint64_t period, SlotSeries& out);
  void Add(int64_t ms, const std::optional<double>& value);
  // Puts the last slot; the deriver then starts afresh.
  void Finish();

 private:
  struct Moments {
    uint32_t n = 0;
    double sum = 0, sumsq = 0, min = 0, max = 0;
    void Add(double v) {
      if (n == 0 || v < min) min = v;
      if (n == 0 || v > max) max = v;
      ++n;
      sum += v;
      sumsq += v * v;
    }
    double Mean() const { return n ? sum / n : 0; }
    double Stddev() const;
  };
  struct Acc {
    Moments value, rate, counter;
  };
  void Emit();

  const int64_t period_;
  Sink sink_;
  std::optional<int64_t> slot_;
  // The slot of the last sample, and its times (an empty range when they
  // cannot be written in milliseconds).
  int64_t slotAt_ = 0, slotFromMs_ = 0, slotToMs_ = 0;
  Acc acc_;
  std::optional<std::pair<int64_t, double>> prev_;
};

// Rollup slots at `period` derived from raw samples (count, mean, standard
// deviation, rates of change), from the sample at index `first` on; slots
// without a present sample are left out.
SlotSeries DeriveSlots(const Series<std::optional<double>>& raw, uint64_t period, size_t first = 0);

// An NNT file of the slots: from the first slot to one period after the
// last, every slot not held written as absent.
base::Result<std::string> NNTFile(const SlotSeries& slots, uint64_t period);

}  // namespace sim
