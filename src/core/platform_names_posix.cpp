#include "core/platform_names.hpp"

namespace vexo::core {

bool isNativeName(std::string_view) {
  return true;
}

}  // namespace vexo::core
