// The duration text used by the command line and the simulator's settings:
// one sign at most, then number-and-unit pieces added up ("-1m30s" is minus
// ninety seconds). Pieces may carry a fraction; units run from ns to h. Zero
// alone needs no unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Parses `text` into signed nanoseconds. Anything else, and any value outside
// the signed 64-bit range of nanoseconds, is an error.
Result<int64_t> parseDuration(std::string_view text);

}  // namespace base
