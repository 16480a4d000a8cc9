#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

// Process-wide bounds on memory that clients make the server hold: however many connections
// there are, unfinished request heads and buffered forms never take more than their budget.
namespace vexo::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : left_(limit), limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` if that many are left; false (and nothing taken) otherwise.
  bool take(std::uint64_t bytes) {
    std::uint64_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    std::uint64_t now = left - bytes;
    std::uint64_t lowest = lowest_.load(std::memory_order_relaxed);
    while (now < lowest && !lowest_.compare_exchange_weak(lowest, now, std::memory_order_relaxed)) {
    }
    return true;
  }
  void give(std::uint64_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

  std::uint64_t left() const { return left_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  // The least that was left since the last call, which starts the next count.
  std::uint64_t takeLowestLeft() { return lowest_.exchange(left(), std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> left_;
  std::atomic<std::uint64_t> lowest_{left_.load()};
  const std::uint64_t limit_;
};

// A share of a budget that grows as a buffer grows and goes back when it ends.
class MemoryLease {
 public:
  MemoryLease() = default;
  explicit MemoryLease(MemoryBudget& budget) : budget_(&budget) {}
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;
  MemoryLease(MemoryLease&& other) noexcept
      : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  MemoryLease& operator=(MemoryLease&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = other.budget_;
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ~MemoryLease() { release(); }

  // Holds at least `bytes` in all; false when the budget cannot give the difference.
  bool holdAtLeast(std::uint64_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_ || !budget_->take(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }
  // Gives back what is held beyond `bytes`.
  void shrinkTo(std::uint64_t bytes) {
    if (bytes >= held_) return;
    budget_->give(held_ - bytes);
    held_ = bytes;
  }
  void release() { shrinkTo(0); }
  std::uint64_t held() const { return held_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint64_t held_ = 0;
};

// Request heads past the part every connection may hold without asking.
MemoryBudget& headMemory();
// Form values and file content held in memory, for every request together.
MemoryBudget& formMemory();

// Allocations of at least this size are mapped on their own (see tuneAllocator).
inline constexpr std::size_t kLargeAllocationBytes = 128 * 1024;

// Has the allocator map every allocation of kLargeAllocationBytes or more on its own, so that
// freeing it gives the memory back at once. Large blocks (upload content) are freed by whichever
// thread ends the upload, and the arenas of the allocator would otherwise each keep the most they
// ever held. Called once at start-up, before other threads run.
void tuneAllocator();

// Once a burst of form memory (many uploads at once) has ended, hands what the allocator kept of it
// back to the system, so that the process's size returns to what it holds. Called from one thread,
// now and then.
void returnFormMemoryAfterBursts();

}  // namespace vexo::http
