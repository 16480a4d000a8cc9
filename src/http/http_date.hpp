#pragma once
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::http {

using Seconds = std::chrono::sys_seconds;

// Whether the moment has an HTTP date: the four-digit years 0000 to 9999.
bool fitsHttpDate(Seconds time);

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), always in GMT. A moment outside fitsHttpDate
// is written as the nearest one inside.
std::string formatHttpDate(Seconds time);

// The same at any other precision; parts of a second are dropped. (For whole seconds the
// function above is the better match.)
template <class Duration>
std::string formatHttpDate(std::chrono::sys_time<Duration> time) {
  return formatHttpDate(std::chrono::floor<std::chrono::seconds>(time));
}

// The HTTP date of a moment in whole seconds, as a cookie's "Expires" takes it.
std::string httpDateGmt(std::time_t moment);

// Reads the three date forms HTTP allows: IMF-fixdate, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994"); nullopt for
// anything else.
std::optional<Seconds> parseHttpDate(std::string_view text);

}  // namespace vexo::http
