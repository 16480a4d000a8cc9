/*
 * Fills the caller's calendar fields through the reentrant POSIX calls, reporting their null
 * result as false.
 */
#include "core/calendar.hpp"

namespace vexo::core {

bool localParts(std::time_t moment, std::tm& parts) {
  return localtime_r(&moment, &parts) != nullptr;
}

bool utcParts(std::time_t moment, std::tm& parts) {
  return gmtime_r(&moment, &parts) != nullptr;
}

}  // namespace vexo::core
