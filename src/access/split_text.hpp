#pragma once
#include <string_view>
#include <vector>

namespace vexo::access {

// Every piece between separators, empty ones included: "a,,b" gives "a", "" and "b".
inline std::vector<std::string_view> splitText(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace vexo::access
