// The process-wide pseudo-random generator: seeded differently at every start,
// safe to use from several threads.
#pragma once

#include <cstdint>

namespace base {

// A uniform integer in [0, n); n must be at least 1.
uint64_t RandomIndex(uint64_t n);

}  // namespace base
