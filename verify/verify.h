// quarnelverify: compares every metric of a source account with what the
// destination holds, the way an operator checks a migration before switching
// clusters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace verify {

// One rollup slot as both sides hold it, creation stamps left out.
struct rollupSlot {
  uint32_t count = 0;
  float stddev = 0;
  uint8_t valueType = 0;
  double value = 0;  // every numeric member as a double; 0 for absent and null
  float derivative = 0, derivativeStddev = 0, counter = 0, counterStddev = 0;
  bool zero = false;
  bool operator==(const rollupSlot&) const = default;
};

// The slots of a verified rollup merge buffer that hold a value (absent slots
// are left out), by time.
base::Result<std::map<uint64_t, rollupSlot>> rollupSlots(std::string_view buffer);

// Compares two slot maps; returns one text per difference (at most `limit`,
// then a count of the rest).
std::vector<std::string> diffRollupSlots(const std::map<uint64_t, rollupSlot>& source,
                                         const std::map<uint64_t, rollupSlot>& dest, size_t limit = 5);

std::string formatRollupSlot(const rollupSlot& s);

// The whole run of quarnelverify: returns the process's exit status.
int QuarnelVerify(int argc, char** argv);

}  // namespace verify
