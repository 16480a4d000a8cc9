#include "http/memory_budget.hpp"

namespace vexo::http {

namespace {
// Enough for a few hundred large heads at once; ordinary heads never ask.
constexpr std::uint64_t kHeadMemory = 64ull << 20;
// Several uploads' in-memory parts and thousands of small forms; what does not fit spills or is
// refused.
constexpr std::uint64_t kFormMemory = 256ull << 20;
}  // namespace

MemoryBudget& headMemory() {
  static MemoryBudget budget(kHeadMemory);
  return budget;
}

MemoryBudget& formMemory() {
  static MemoryBudget budget(kFormMemory);
  return budget;
}

}  // namespace vexo::http
