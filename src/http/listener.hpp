#pragma once
#include <cstddef>
#include <limits>

#include "http/open_file_cache.hpp"

// What the listener needs of the platform beside listenTcp4 (server.hpp): how the descriptors the
// process may open are shared out. listener_posix.cpp, listener_windows.cpp.
namespace vexo::http {

struct DescriptorBudget {
  long connections = std::numeric_limits<long>::max();  // open at once
  std::size_t cachedFilesPerThread = OpenFileCache::kEntries;
};

// The budget for `threads` worker threads, read once when serving begins.
DescriptorBudget descriptorBudget(std::size_t threads);

}  // namespace vexo::http
