#include "core/request_path.hpp"

#include "core/platform_names.hpp"
#include "core/url_text.hpp"

namespace vexo::core {

namespace {

// Walks the "/"-separated segments of `path` with "." and empty ones dropped; `up` is called for
// "..", `down` for any other segment. Stops early when `up` returns false.
template <class Up, class Down>
bool walkSegments(std::string_view path, Up up, Down down) {
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "..") {
      if (!up()) return false;
    } else if (!segment.empty() && segment != ".") {
      down(segment);
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Whether clamping leaves a URL path as it is: rooted, with no empty, "." or ".." segment before
// its end. Most requests are, and then need no copy of their segments.
bool isClampedUrlPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = end + 1;
  }
  return true;
}

std::vector<std::string> clampedSegments(std::string_view path) {
  std::vector<std::string> segments;
  walkSegments(
      path,
      [&] {
        if (!segments.empty()) segments.pop_back();
        return true;
      },
      [&](std::string_view segment) { segments.emplace_back(segment); });
  return segments;
}

std::string clampedUrlPath(std::string_view path) {
  if (isClampedUrlPath(path)) return std::string(path);
  std::string out = joinSegments("/", clampedSegments(path));
  if (out.size() > 1 && path.ends_with('/')) out += '/';
  return out;
}

std::optional<std::vector<std::string>> containedSegments(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> segments;
  bool native = true;
  bool inside = walkSegments(
      value,
      [&] {
        if (segments.empty()) return false;
        segments.pop_back();
        return true;
      },
      [&](std::string_view segment) {
        native = native && isNativeName(segment);
        segments.emplace_back(segment);
      });
  if (!inside || !native) return std::nullopt;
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

std::optional<std::string> targetPath(std::string_view root, std::string_view value) {
  auto segments = containedSegments(value);
  if (!segments) return std::nullopt;
  return joinSegments(root, *segments);
}

std::string decodeOnce(std::string_view value) {
  return queryUnescape(value).value_or("");
}

}  // namespace vexo::core
