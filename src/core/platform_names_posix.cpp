/*
 * Constant POSIX answers: each segment is native, no entry aliased.
 */
#include "core/platform_names.hpp"

namespace vexo::core {

bool isNativeName(std::string_view) {
  return true;
}

bool hasNameAliases() {
  return false;
}

}  // namespace vexo::core
