#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace vexo::core {

// Compares two version texts "MAJOR.MINOR": 1 when `left` is newer, 0 when equal, -1 when older.
// A text with no part or more than two parts counts as 0.0, a part that is no number as 0.
int compareVer(std::string_view left, std::string_view right);

// The latest known version: empty until the first fetch ends and after a failed one. The one value
// written while serving, so it is swapped whole; shared, not copied: pages read it on every render.
std::shared_ptr<const std::string> latestVersion();
void setLatestVersion(std::string version);

}  // namespace vexo::core
