// Writer of NNT files, for the substitute cluster and the tests.
//
// File layout, all integers little-endian:
//   0   4  "NNT1"
//   4   4  period in seconds, u32, at least 1
//   8   8  epoch: time of the first slot, u64
//   16  8  apocalypse: end time, exclusive, u64; (apocalypse - epoch) is a
//          multiple of the period
//   24  4  slot count N = (apocalypse - epoch) / period, u32
//   28  4  reserved, 0
//   32  64 x N  one nnt_multitype per slot, slot i at epoch + i * period; a
//          record whose type is 0xFFFFFFFF is a hole (the file holds no slot)
//
// The writer is a separate static library rather than part of libdrovel.so, so
// that a build against another libdrovel.so (QUARNEL_LIBDROVEL) still has it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "drovel/nnt.h"

namespace libdrovel {

// One slot of a file; none is a hole.
using Slot = std::optional<nnt_multitype>;

inline constexpr uint32_t kHoleType = 0xFFFFFFFFu;

// The bytes of a file with a slot every `period` seconds from `epoch` up to
// `apocalypse`. slots[i] is the slot at epoch + i * period; slots past the end
// of the list are holes. Fails on a period of 0, an end before the epoch or off
// the period grid, more than 2^32 - 1 slots, or more slots than the file spans.
base::Result<std::string> WriteNNT(uint32_t period, uint64_t epoch, uint64_t apocalypse, std::span<const Slot> slots);

// A slot holding a double, for callers that build series.
nnt_multitype DoubleSlot(double v, uint32_t count = 1);

}  // namespace libdrovel
