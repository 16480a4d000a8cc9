#include "files/new_entry.hpp"

#include <cerrno>
#include <fstream>

#include "core/limits.hpp"
#include "core/posix_io.hpp"
#include "core/request_path.hpp"

namespace vexo::files {

bool nameTaken(const std::string& path) {
  auto checked = core::kernelPath(path);
  if (!checked) return true;
  core::FileStatus info;
  return core::statPath(*checked, info, false) != ENOENT;
}

bool fitsFileSystem(const std::vector<std::string>& segments, std::string_view target) {
  for (const auto& segment : segments)
    if (segment.size() > limits::kMaxNameBytes) return false;
  return target.size() <= limits::kMaxPathBytes;
}

unsigned creationMask() {
  // umask() can only be read by setting it, which would race with other threads creating files.
  // Windows has none: its files take the folder's rights, and the usual mask stands for them.
  static const unsigned mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("Umask:"))
        return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    return static_cast<unsigned>(022);
  }();
  return mask;
}

}  // namespace vexo::files
