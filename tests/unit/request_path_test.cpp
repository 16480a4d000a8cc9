#include "core/request_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/platform_names.hpp"

namespace vexo::core {
namespace {

using Segments = std::vector<std::string>;

// One table for both rules: what a URL path becomes, what the filter judges (clamped), and what
// the file operations act on (refused when it climbs: nullopt).
TEST(RequestPath, ClampsOrRefusesWhatClimbs) {
  struct Case {
    std::string path;
    std::string url;                    // clampedUrlPath
    Segments clamped;                   // clampedSegments
    std::optional<Segments> contained;  // containedSegments
  };
  const Case cases[] = {
      {"", "/", {}, Segments{}},
      {"/", "/", {}, Segments{}},
      {"//", "/", {}, Segments{}},
      {".", "/", {}, Segments{}},
      {"abc", "/abc", {"abc"}, Segments{"abc"}},
      {"a/", "/a/", {"a"}, Segments{"a"}},
      {"/abc//def///ghi", "/abc/def/ghi", {"abc", "def", "ghi"}, Segments{"abc", "def", "ghi"}},
      {"//abc//", "/abc/", {"abc"}, Segments{"abc"}},
      {"/./abc/./def/.", "/abc/def", {"abc", "def"}, Segments{"abc", "def"}},
      {"//docs//2019/./a.txt/",
       "/docs/2019/a.txt/",
       {"docs", "2019", "a.txt"},
       Segments{"docs", "2019", "a.txt"}},
      {"/abc/def/../ghi/../jkl", "/abc/jkl", {"abc", "jkl"}, Segments{"abc", "jkl"}},
      {"/abc/def/..", "/abc", {"abc"}, Segments{"abc"}},
      {"/abc/def/../", "/abc/", {"abc"}, Segments{"abc"}},
      {"x/../docs/new", "/docs/new", {"docs", "new"}, Segments{"docs", "new"}},
      {"x/..", "/", {}, Segments{}},
      {"docs/..", "/", {}, Segments{}},
      // Climbing: clamped at the root for URLs and the filter, refused for the file operations,
      // even when the value comes back down.
      {"..", "/", {}, std::nullopt},
      {"/../", "/", {}, std::nullopt},
      {"../docs", "/docs", {"docs"}, std::nullopt},
      {"/../../etc/passwd", "/etc/passwd", {"etc", "passwd"}, std::nullopt},
      {"../..", "/", {}, std::nullopt},
      {"/../../..", "/", {}, std::nullopt},
      {"abc/../../././../def", "/def", {"def"}, std::nullopt},
      {"a/b/../../..//c", "/c", {"c"}, std::nullopt},
      {"x/../../share/docs", "/share/docs", {"share", "docs"}, std::nullopt},
      // Dots inside names are names.
      {"/...", "/...", {"..."}, Segments{"..."}},
      {"/a..b/..c/", "/a..b/..c/", {"a..b", "..c"}, Segments{"a..b", "..c"}},
      {".hidden/..x", "/.hidden/..x", {".hidden", "..x"}, Segments{".hidden", "..x"}},
      // A backslash is a byte of a file name, not a separator: no way up through it.
      {"docs\\..\\priv", "/docs\\..\\priv", {"docs\\..\\priv"}, Segments{"docs\\..\\priv"}},
      {"..\\priv/a", "/..\\priv/a", {"..\\priv", "a"}, Segments{"..\\priv", "a"}},
      // A NUL would end the path at the kernel: refused where a path reaches the disk.
      {std::string("docs\0x", 6),
       std::string("/docs\0x", 7),
       {std::string("docs\0x", 6)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampedUrlPath(c.path), c.url) << c.path;
    EXPECT_EQ(clampedSegments(c.path), c.clamped) << c.path;
    // Where a backslash separates and "..." is no name (Windows), such values are refused.
    auto contained = c.contained;
    if (contained && !std::all_of(contained->begin(), contained->end(), isNativeName))
      contained.reset();
    EXPECT_EQ(containedSegments(c.path), contained) << c.path;
  }
}

TEST(RequestPath, JoinsTargetsBelowTheRoot) {
  EXPECT_EQ(joinSegments("/srv/share", {}), "/srv/share");
  EXPECT_EQ(joinSegments("/srv/share", {"docs", "a.txt"}), "/srv/share/docs/a.txt");
  EXPECT_EQ(joinSegments("/", {"docs", "a.txt"}), "/docs/a.txt");
  EXPECT_EQ(joinSegments("/", {}), "/");
  EXPECT_EQ(targetPath("/srv/share", "/docs//./a.txt/"), "/srv/share/docs/a.txt");
  EXPECT_EQ(targetPath("/srv/share", "a\\b"),
            isNativeName("a\\b") ? std::optional<std::string>("/srv/share/a\\b") : std::nullopt);
  EXPECT_EQ(targetPath("/srv/share", "x/../../share/docs"), std::nullopt);
  EXPECT_EQ(targetPath("/", "docs"), "/docs");
}

TEST(RequestPath, DecodesOnceMoreOrGivesTheRoot) {
  EXPECT_EQ(decodeOnce("/docs/my%20files+x"), "/docs/my files x");
  EXPECT_EQ(decodeOnce("%2541"), "%41");  // once, not twice
  EXPECT_EQ(decodeOnce("%zz"), "");
  EXPECT_EQ(decodeOnce("%2"), "");
}

TEST(RequestPath, KernelPathRefusesNul) {
  EXPECT_EQ(kernelPath("/srv/a.txt").value(), "/srv/a.txt");
  EXPECT_FALSE(kernelPath(std::string("/srv/a\0b", 8)));
}

// Names that Windows would take for something else than the file they spell: each must be
// refused, and the ordinary names around them (dots inside, device names as a part) kept.
TEST(RequestPath, KnowsTheNamesWindowsTreatsSpecially) {
  const std::vector<std::string_view> streams = {"notes.txt:hidden", "secret::$DATA", "C:"};
  const std::vector<std::string_view> devices = {
      "CON",  "con",      "Prn",  "AUX",  "NUL",         "nul.txt", "NUL.tar.gz", "nul .txt",
      "COM1", "com9.log", "LPT1", "lpt0", "COM\xC2\xB9", "CONIN$",  "conout$.x"};
  const std::vector<std::string_view> trailing = {"secret.", "secret ", "secret. .", "..."};
  const std::vector<std::string_view> characters = {
      "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\\b", "tab\there", "line\nfeed", "\x7f"};
  std::vector<std::string_view> special;
  for (const auto* group : {&streams, &devices, &trailing, &characters})
    special.insert(special.end(), group->begin(), group->end());
  for (std::string_view name : special) EXPECT_TRUE(isWindowsSpecialName(name)) << name;
  const char* plain[] = {"notes.txt",     "CONSOLE",  "CON1",         "COM10",   "LPT",
                         "AUXILIARY.txt", "nul_file", "x.CON",        ".hidden", "a.b.c",
                         "Übersicht",     "笔记.txt", "COM\xC2\xB9x", ".",       ".."};
  for (const char* name : plain) EXPECT_FALSE(isWindowsSpecialName(name)) << name;
}

// On Windows the path values of file operations refuse those names (the handlers answer 400);
// elsewhere they are ordinary names.
TEST(RequestPath, PathValuesRefuseWhatThePlatformWouldNotTake) {
  const char* values[] = {"docs/notes.txt:hidden",
                          "secret::$DATA/x",
                          "docs/CON",
                          "nul.txt",
                          "secret./x",
                          "docs/secret ",
                          "a/b?c"};
  for (const char* value : values) {
#ifdef _WIN32
    EXPECT_FALSE(containedSegments(value)) << value;
#else
    EXPECT_TRUE(containedSegments(value)) << value;
#endif
  }
  EXPECT_EQ(containedSegments("docs/notes.txt").value(), (Segments{"docs", "notes.txt"}));
}

}  // namespace
}  // namespace vexo::core
