/*
 * Windows answers: special names are refused, and aliases are assumed.
 */
#include "core/platform_names.hpp"

namespace vexo::core {

bool isNativeName(std::string_view segment) {
  return !isWindowsSpecialName(segment);
}

bool hasNameAliases() {
  return true;
}

}  // namespace vexo::core
