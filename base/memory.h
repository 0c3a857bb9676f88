// Hints about how large blocks of memory will be used.
#pragma once

#include <cstddef>

namespace base {

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages when it first touches them: filling a block of many megabytes
// then takes a few page faults instead of one for every 4 KiB. A hint only;
// blocks under kHugePageAdviceMin are left alone.
inline constexpr size_t kHugePageAdviceMin = size_t{8} << 20;
void AdviseHugePages(const void* p, size_t bytes);

}  // namespace base
