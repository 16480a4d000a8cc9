#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vexo::http {

using Seconds = std::chrono::sys_seconds;

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), always in GMT; sub-second parts are dropped.
std::string formatHttpDate(std::chrono::system_clock::time_point time);

// Reads the three date forms HTTP allows: IMF-fixdate, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// The error is a short description of what was wrong.
std::expected<Seconds, std::string> parseHttpDate(std::string_view text);

}  // namespace vexo::http
