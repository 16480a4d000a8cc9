/*
 * Holds the one process-wide copy of the limits; setting overwrites it in place, so references
 * returned earlier see the change.
 */
#include "http/limits.hpp"

namespace vexo::http {

namespace {

ServerLimits& limitsSlot() {
  static ServerLimits limits;
  return limits;
}

}  // namespace

const ServerLimits& processLimits() {
  return limitsSlot();
}

void setProcessLimits(const ServerLimits& limits) {
  limitsSlot() = limits;
}

}  // namespace vexo::http
