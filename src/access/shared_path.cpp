/*
 * Reduces a path value to clean segments and appends them to a root, working on text alone without
 * asking the file system.
 */
#include "access/shared_path.hpp"

namespace vexo::access {

std::vector<std::string> resolveSegments(std::string_view value) {
  std::vector<std::string> segments;
  while (true) {
    std::size_t slash = value.find('/');
    std::string_view segment = value.substr(0, slash);
    if (segment == "..") {
      // In "/a/../../b" the first ".." drops "a", the second finds nothing to drop, and only "b"
      // remains.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.emplace_back(segment);
    }
    if (slash == std::string_view::npos) break;
    value.remove_prefix(slash + 1);
  }
  return segments;
}

std::string joinSegments(std::string_view root, const std::vector<std::string>& segments) {
  std::string out(root);
  for (const auto& segment : segments) {
    if (out.empty() || out.back() != '/') out += '/';
    out += segment;
  }
  return out;
}

}  // namespace vexo::access
