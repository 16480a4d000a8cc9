#include "files/target_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "access/shared_path.hpp"
#include "files/share_dir.hpp"
#include "http/url_text.hpp"

namespace vexo::files {

std::optional<std::vector<std::string>> normalizeSegments(std::string_view value) {
  // A NUL ends the path at the system calls: "\0" would name the shared directory itself after
  // its top directory's rights were judged for another one.
  if (value.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> segments;
  while (!value.empty()) {
    std::size_t slash = value.find('/');
    std::string_view segment = value.substr(0, slash);
    value = slash == std::string_view::npos ? std::string_view{} : value.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.emplace_back(segment);
  }
  return segments;
}

std::optional<std::string> targetPath(std::string_view root, std::string_view value) {
  auto segments = normalizeSegments(value);
  if (!segments) return std::nullopt;
  return access::joinSegments(root, *segments);
}

std::string decodeOnce(std::string_view value) {
  return http::queryUnescape(value).value_or("");
}

bool nameTaken(const std::string& path) {
  auto checked = kernelPath(path);
  if (!checked) return true;
  struct stat info {};
  return ::lstat(checked->c_str(), &info) == 0 || errno != ENOENT;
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
