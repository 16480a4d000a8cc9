#pragma once
#include <expected>
#include <string>

#include "core/limits.hpp"

namespace vexo::server {

// The defaults with VEXO_HEAD_TIMEOUT, VEXO_IDLE_TIMEOUT, VEXO_PROGRESS_TIMEOUT,
// VEXO_RESUMABLE_EXPIRY (seconds, a fraction allowed) and VEXO_DISK_RESERVE (MiB) applied where
// set; the message for a malformed value.
std::expected<ServerLimits, std::string> serverLimitsFromEnvironment();

}  // namespace vexo::server
