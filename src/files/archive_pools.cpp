/*
 * Counts out the turns to build under a mutex, sizes the thread pools, and publishes the live
 * ArchivePools through an atomic pointer.
 */
#include "files/archive_pools.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vexo::files {

namespace {

std::atomic<ArchivePools*> current{nullptr};

std::size_t deflaterThreads(const ArchivePoolSizes& sizes) {
  return sizes.deflaters > 0 ? sizes.deflaters : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void BuildTurns::take() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

void BuildTurns::give() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

ArchivePools::ArchivePools(ArchivePoolSizes sizes)
    : deflaters_(deflaterThreads(sizes), deflaterThreads(sizes)),
      turns_(sizes.building),
      producers_(sizes.producers, sizes.perClient) {
  current = this;
}

ArchivePools::~ArchivePools() {
  // Runs before the members are destroyed, so running() already returns null while the producers,
  // and after them the deflaters, are shut down.
  current = nullptr;
}

ArchivePools* ArchivePools::running() {
  return current;
}

}  // namespace vexo::files
