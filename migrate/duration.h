// Durations as the command line writes them: an optionally signed sequence of
// decimal numbers, each with an optional fraction and a unit (ns, us, ms, s,
// m, h), such as "90s", "1.5m", "-1m30s"; a bare "0" is accepted too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace migrate {

// Parses `text` into signed nanoseconds. Anything else, and any value outside
// the signed 64-bit range of nanoseconds, is an error.
base::Result<int64_t> parseDuration(std::string_view text);

}  // namespace migrate
