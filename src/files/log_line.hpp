#pragma once
#include <ctime>
#include <string>
#include <string_view>

// The one-line failure reports that file operations write on standard error.
namespace vexo::files {

// The local time to the minute: "2017-11-05 09:30".
std::string minuteStamp(std::time_t moment);

// Control characters written as escapes ("\n", "\r", "\t", else "\xHH"), so that a crafted name
// cannot start a line of its own.
std::string escapeControls(std::string_view text);

// "TIME | MESSAGE\n" with the message's control characters escaped, in one write so that lines of
// concurrent requests never interleave.
std::string logLine(std::time_t moment, std::string_view message);
void writeLog(std::string_view message);

// A log line of the directory download: "downloadDir | MESSAGE", where other handlers put the time.
void logDownload(std::string_view message);

}  // namespace vexo::files
