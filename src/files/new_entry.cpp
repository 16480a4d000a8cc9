#include "files/new_entry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "core/limits.hpp"
#include "core/request_path.hpp"

namespace vexo::files {

bool nameTaken(const std::string& path) {
  auto checked = core::kernelPath(path);
  if (!checked) return true;
  struct stat info {};
  return ::lstat(checked->c_str(), &info) == 0 || errno != ENOENT;
}

bool fitsFileSystem(const std::vector<std::string>& segments, std::string_view target) {
  for (const auto& segment : segments)
    if (segment.size() > limits::kMaxNameBytes) return false;
  return target.size() <= limits::kMaxPathBytes;
}

mode_t creationMask() {
  // umask() can only be read by setting it, which would race with other threads creating files.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("Umask:"))
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return static_cast<mode_t>(022);
  }();
  return mask;
}

}  // namespace vexo::files
