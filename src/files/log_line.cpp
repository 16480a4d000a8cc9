/*
 * Turns a message into one line for standard error: control characters are escaped first, then a
 * local-time stamp or a fixed prefix goes in front and a newline behind.
 */
#include "files/log_line.hpp"

#include <cstdio>

#include "core/calendar.hpp"
#include "core/posix_io.hpp"

namespace vexo::files {

std::string minuteStamp(std::time_t moment) {
  std::tm local{};
  core::localParts(moment, local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0: 117 and 10 print as "2017-11".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return text;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the test below instead of comparing as
    // negative.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

std::string logLine(std::time_t moment, std::string_view message) {
  std::string line = minuteStamp(moment);
  line += " | ";
  line += escapeControls(message);
  // Added after the escaping, which would turn it into text.
  line += '\n';
  return line;
}

void writeLog(std::string_view message) {
  core::writeStderr(logLine(std::time(nullptr), message));
}

void logDownload(std::string_view message) {
  core::writeStderr("downloadDir | " + escapeControls(message) + "\n");
}

}  // namespace vexo::files
