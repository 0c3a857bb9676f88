/*
 * Builds a complete NNT file in memory. WriteNNT checks the times and slot counts first, then
 * allocates the whole string at its final size and fills in the header and records by offset. The
 * put helpers do not grow the string, so that allocation has to come before them.
 */
#include "libdrovel/writer/nnt_writer.h"

#include <cstring>
#include <limits>

namespace libdrovel {
namespace {

void put32(std::string& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, sizeof v); }
void put64(std::string& out, size_t at, uint64_t v) { std::memcpy(out.data() + at, &v, sizeof v); }

}  // namespace

base::Result<std::string> WriteNNT(uint32_t period, uint64_t epoch, uint64_t apocalypse, std::span<const Slot> slots) {
  if (period == 0) return base::Failf("invalid NNT period: 0");
  if (apocalypse < epoch) return base::Failf("NNT end {} is before the epoch {}", apocalypse, epoch);
  uint64_t span = apocalypse - epoch;
  if (span % period != 0) {
    return base::Failf("NNT span {}..{} is not a multiple of the period {}", epoch, apocalypse, period);
  }
  uint64_t n = span / period;
  // Must precede the cast to 32 bits below, which would otherwise drop the high bits of the count.
  if (n > std::numeric_limits<uint32_t>::max()) return base::Failf("NNT file too long: {} slots", n);
  if (slots.size() > n) return base::Failf("{} slots given for an NNT file of {} slots", slots.size(), n);

  // Zero fill supplies the reserved header bytes and everything in a hole after its type.
  std::string out(32 + 64 * n, '\0');
  std::memcpy(out.data(), "NNT1", 4);
  put32(out, 4, period);
  put64(out, 8, epoch);
  put64(out, 16, apocalypse);
  put32(out, 24, static_cast<uint32_t>(n));
  for (uint64_t i = 0; i < n; i++) {
    size_t at = 32 + 64 * i;
    if (i < slots.size() && slots[i]) {
      std::memcpy(out.data() + at, &*slots[i], sizeof(nnt_multitype));
    } else {
      put32(out, at, kHoleType);
    }
  }
  return out;
}

nnt_multitype DoubleSlot(double v, uint32_t count) {
  nnt_multitype m{};
  m.type = NNT_TYPE_DOUBLE;
  m.count = count;
  m.value.v_double = v;
  return m;
}

}  // namespace libdrovel
