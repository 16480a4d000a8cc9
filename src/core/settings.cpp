/*
 * Builds the process's one Settings object on the first call.
 */
#include "core/settings.hpp"

namespace vexo {

Settings& settings() {
  static Settings instance;
  return instance;
}

}  // namespace vexo
