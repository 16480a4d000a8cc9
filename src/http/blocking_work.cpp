#include "http/blocking_work.hpp"

namespace vexo::http {

namespace {
// File-system calls mostly wait for the disk: a few threads keep it busy without letting a burst
// of deletions take the machine.
constexpr std::size_t kFileWorkThreads = 4;
}  // namespace

BlockingPool& fileWorkPool() {
  static BlockingPool pool(kFileWorkThreads);
  return pool;
}

}  // namespace vexo::http
