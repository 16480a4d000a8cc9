#pragma once
#include <string>
#include <vector>

namespace vexo::server {

// The first item, then each further item on a new line after indent blanks and a tab; no line
// break at the end.
std::string split2Rows(int indent, const std::vector<std::string>& items);

}  // namespace vexo::server
