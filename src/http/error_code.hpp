#pragma once
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <system_error>

namespace vexo::http {

using boost::system::error_code;

// http speaks Asio, whose outcomes are boost error codes in the system category, so errno is
// wrapped that way here too: a failed sendfile compares like a failed socket write. What comes
// up from src/core is a std::error_code holding an errno value, and is turned over by value.
inline error_code errnoCode(int value) {
  return error_code(value, boost::system::system_category());
}
inline error_code lastErrnoCode() {
  return errnoCode(errno);
}
inline error_code fromCore(const std::error_code& error) {
  return errnoCode(error.value());
}

}  // namespace vexo::http
