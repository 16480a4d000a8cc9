#include "files/archive_pools.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vexo::files {

namespace {

// Archives built at once; further downloads wait for a free producer.
constexpr std::size_t kProducers = 4;

std::atomic<ArchivePools*> current{nullptr};

}  // namespace

ArchivePools::ArchivePools()
    : deflaters_(std::max(1u, std::thread::hardware_concurrency())), producers_(kProducers) {
  current = this;
}

ArchivePools::~ArchivePools() {
  current = nullptr;
}

ArchivePools* ArchivePools::running() {
  return current;
}

}  // namespace vexo::files
