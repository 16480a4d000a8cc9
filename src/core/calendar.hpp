#pragma once
#include <ctime>

// Breaking a moment into calendar fields, safe to call from any thread.
namespace vexo::core {

// `moment` in the machine's time zone; false when it cannot be represented.
bool localParts(std::time_t moment, std::tm& parts);

// `moment` in UTC; false when it cannot be represented.
bool utcParts(std::time_t moment, std::tm& parts);

}  // namespace vexo::core
