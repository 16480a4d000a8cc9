#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vexo::access {

// The segments of a slash-separated path value taken as rooted at the shared directory: empty
// and "." segments are dropped, ".." removes the segment before it and is ignored at the root,
// so the result never climbs above the root. Only "/" separates; a backslash is an ordinary
// byte in a file name here.
std::vector<std::string> resolveSegments(std::string_view value);

// `root` followed by each segment behind a "/" (no doubled slash when root ends with one);
// `root` alone when there are no segments.
std::string joinSegments(std::string_view root, const std::vector<std::string>& segments);

}  // namespace vexo::access
