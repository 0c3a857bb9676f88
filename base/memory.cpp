#include "base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace base {

void AdviseHugePages(const void* p, size_t bytes) {
  if (p == nullptr || bytes < kHugePageAdviceMin) return;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end <= begin) return;
  // Refused on systems without transparent huge pages: nothing to do then.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace base
