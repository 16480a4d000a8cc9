#pragma once
#include <string>
#include <string_view>
#include <vector>

// Names in the shared tree that belong to the server or to the file system, never to a user:
// the hidden files of uploads being stored (".vexo-upload-..."), the start-up probe
// (".vexo-probe-...") and the files a FUSE file system keeps for unlinked open files
// (".fuse_hidden..."). They are never listed, served, packed into archives or deleted through a
// request, so an unfinished upload shows nowhere and a stale one cannot be read.
namespace vexo::core {

namespace hidden_names_detail {
// Compares ASCII letters without regard to case: on a share that folds names ".VEXO-X" opens
// ".vexo-x".
constexpr bool startsWithFolded(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}
}  // namespace hidden_names_detail

constexpr bool isHiddenName(std::string_view name) {
  return hidden_names_detail::startsWithFolded(name, ".vexo-") ||
         hidden_names_detail::startsWithFolded(name, ".fuse_hidden");
}

// Whether any "/"-separated segment of `path` is a hidden name.
constexpr bool hasHiddenSegment(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    if (isHiddenName(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Whether any of the segments is a hidden name.
inline bool hasHiddenSegment(const std::vector<std::string>& segments) {
  for (const auto& segment : segments)
    if (isHiddenName(segment)) return true;
  return false;
}

}  // namespace vexo::core
