#pragma once
#include <string_view>
#include <system_error>

#include "http/response.hpp"

// The one answer to a change that would pass through a symbolic link.
namespace vexo::files {

// When `error` says that the change of `target` passes through a symbolic link: writes the log
// line "write through a symbolic link refused: TARGET", answers 403 "has no privilege" and
// returns true. Otherwise false, and nothing is written.
bool refuseThroughLink(http::Response& res, const std::error_code& error, std::string_view target);

}  // namespace vexo::files
