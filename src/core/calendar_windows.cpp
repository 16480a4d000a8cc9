#include "core/calendar.hpp"

namespace vexo::core {

// The C runtime's thread-safe forms take their arguments the other way round and return an
// error number.
bool localParts(std::time_t moment, std::tm& parts) {
  return localtime_s(&parts, &moment) == 0;
}

bool utcParts(std::time_t moment, std::tm& parts) {
  return gmtime_s(&parts, &moment) == 0;
}

}  // namespace vexo::core
