#pragma once
#include <string_view>

namespace vexo::http {

// Client faults are everyday events on an open network: the console gets at most one line about
// the connections they end per period, counting the rest.
void noteConnectionError(std::string_view what);

}  // namespace vexo::http
