/*
 * Checks how a sent file name is cut to its last element, and how a moment and free text become
 * stamps, file names and single log lines, with the process's time zone pinned so that the
 * expected texts hold on any machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "files/log_line.hpp"
#include "files/new_entry.hpp"
#include "files/tree_ops.hpp"
#include "files/upload.hpp"

namespace vexo::files {
namespace {

TEST(FilesPaths, StoresTheLastNameElement) {
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {{"x.txt", "x.txt"},
               {"docs/x.txt", "x.txt"},
               {"C:\\docs\\x.txt", "x.txt"},
               {"a/b\\c", "c"},
               {"a\\b/c", "c"},
               {"dir/", ""},
               {"a &#+%.txt", "a &#+%.txt"}};
  for (const auto& c : cases) EXPECT_EQ(storedName(c.sent), c.stored) << c.sent;
}

// Sets the process's time zone (TZ), or drops it for nullptr.
void setZone(const char* value) {
#ifdef _WIN32
  _putenv_s("TZ", value ? value : "");
  _tzset();
#else
  if (value)
    setenv("TZ", value, 1);
  else
    unsetenv("TZ");
  tzset();
#endif
}

TEST(FilesPaths, LogLinesCannotBeForged) {
  std::optional<std::string> saved;
  // Copied into a string, since the pointer getenv returns may no longer hold once setZone changes
  // the variable.
  if (const char* tz = std::getenv("TZ")) saved = tz;
  setZone("UTC0");
  const std::time_t moment = 1509874259;  // 2017-11-05 09:30:59 UTC
  // Seconds are cut off, not rounded: 09:30:59 stays 09:30.
  EXPECT_EQ(minuteStamp(moment), "2017-11-05 09:30");
  EXPECT_EQ(newTextName(moment), "text-20171105-093059.txt");
  EXPECT_EQ(logLine(moment, " it's exist: /s/a\nb"), "2017-11-05 09:30 |  it's exist: /s/a\\nb\n");
  EXPECT_EQ(escapeControls("a\r\tb\x01\x7f\xC3\xA9"), "a\\r\\tb\\x01\\x7F\xC3\xA9");
  setZone(saved ? saved->c_str() : nullptr);
}

}  // namespace
}  // namespace vexo::files
