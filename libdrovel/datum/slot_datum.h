// The one mapping between an NNT slot record (drovel/nnt.h) and a rollup merge
// datum (wire/nntbs_merge.h), used by the migration's NNT conversion and by
// the substitute cluster, so that NNT data and NNTBS data of the same samples
// turn into the same blocks. Also the block layout both sides share: block
// floors and absent filler.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "drovel/nnt.h"
#include "wire/nntbs_merge.h"

namespace libdrovel {

// The record's type as the file holds it. A file may hold any 32-bit value
// there, most of them outside the enum (reading those as the enum is
// undefined), so the field is read as its bytes.
inline uint32_t nntMultitypeType(const nnt_multitype& m) {
  uint32_t type;
  std::memcpy(&type, &m.type, sizeof type);
  return type;
}

// Whether the mapping gives a datum for `type` (strings and unknown numbers
// have none).
inline bool mappedNNTType(uint32_t type) { return type <= NNT_TYPE_DOUBLE; }

// Time of the first slot of the block that holds t.
inline uint64_t getNNTBlockFloor(uint64_t t, uint64_t period) {
  return t / period / wire::nntbs::nntbsEntriesInABlock * period * wire::nntbs::nntbsEntriesInABlock;
}

// Fills `d` and its value record `v` (which `d.Value` is left to point at by
// the caller) from `m`. An absent or null slot carries only its value; a
// numeric one also its count, standard deviation (0 unless present) and rates.
// False, with nothing filled, for a type without a datum.
bool fillNNTDatum(const nnt_multitype& m, wire::nntbs::NNTDatumT& d, wire::nntbs::NumericValueT& v);

// The inverse for a cluster that keeps NNT data: the slot record of a datum;
// nothing for a datum without a numeric or null value.
std::optional<nnt_multitype> nntSlotFromDatum(const wire::nntbs::NNTDatumT& d);

// n datums that hold only an absent value, all sharing one value record.
std::vector<wire::nntbs::NNTDatumT> makeAbsentData(size_t n);

// Appends a block of `data` (taken over) starting at `blockFloor`, stamped
// with the current time.
void writeNNTBlock(std::vector<wire::nntbs::NNTBlockT>& blocks, std::vector<wire::nntbs::NNTDatumT>&& data,
                   uint64_t blockFloor);

}  // namespace libdrovel
