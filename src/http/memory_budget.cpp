#include "http/memory_budget.hpp"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/limits.hpp"

namespace vexo::http {

namespace {
// A burst worth returning: below this the allocator's own trimming is enough.
constexpr std::uint64_t kBurstBytes = 16ull << 20;
}  // namespace

MemoryBudget& headMemory() {
  static MemoryBudget budget(limits::kHeadMemory);
  return budget;
}

MemoryBudget& formMemory() {
  static MemoryBudget budget(limits::kFormMemory);
  return budget;
}

void tuneAllocator() {
#if defined(__GLIBC__)
  // Fixed, not the default that rises with every large block freed (up to 32 MiB), after which
  // large blocks come from the arenas and stay there.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeAllocationBytes));
#endif
}

void returnFormMemoryAfterBursts() {
  static std::uint64_t peak = 0;  // the most in use since memory was last returned
  MemoryBudget& budget = formMemory();
  peak = std::max(peak, budget.limit() - budget.takeLowestLeft());
  std::uint64_t inUse = budget.limit() - budget.left();
  // Memory freed by one burst stays with the allocator (in holes between blocks still in use, and
  // in each thread's arena) and is used again by the next; when the burst is over, it goes back.
  if (peak < kBurstBytes || inUse > peak / 4) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  peak = inUse;
}

}  // namespace vexo::http
