#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vexo::core {

// A path as the kernel will read it. The kernel stops at the first NUL byte, so a path holding
// one would name another file than the one that was checked: EINVAL. Every path that a request
// names passes through here before it reaches a system call.
inline std::expected<std::string, std::error_code> kernelPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return std::string(path);
}

}  // namespace vexo::core
