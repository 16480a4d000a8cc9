// The calls of posix_io.hpp that are the same on every platform, built on the platform's own.
#include "core/posix_io.hpp"

namespace vexo::core {

int statOpened(int dirFd, const std::string& name, FileStatus& info) {
  if (int error = statAt(dirFd, name, info, false); error != 0) return error;
  // Only links cost a second call.
  if (info.isLink()) {
    FileStatus target;
    if (statAt(dirFd, name, target, true) == 0) info = target;
  }
  return 0;
}

}  // namespace vexo::core
