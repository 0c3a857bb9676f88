// Byte sizes as an operator writes them on a command line: "1GiB", "512MiB",
// "100MB", "4096".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A whole number of bytes, optionally followed by a unit: B, kB (or KB), MB,
// GB, TB in powers of 1000, KiB, MiB, GiB, TiB in powers of 1024 (units
// without regard to case, a blank before the unit allowed). A fraction is
// accepted when the result is a whole number of bytes ("1.5KiB"). Zero,
// negative sizes and sizes above 2^63 - 1 are errors.
Result<int64_t> ParseByteSize(std::string_view text);

// The size with the largest unit that divides it exactly: "1 GiB",
// "100 MB", "1000 bytes" when no unit above a byte divides it.
std::string FormatByteSize(int64_t bytes);

}  // namespace base
