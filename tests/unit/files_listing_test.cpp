#include "berlin_zone.hpp"
#include "files/listing.hpp"
#include "links.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace vexo::files {
namespace {

namespace fs = std::filesystem;
using FilesListingClock = vexo::testing::BerlinZone;

TEST(FilesListingJson, EscapesStringsAndRepairsInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\t\r\b\f\x01\x1f", "\\n\\t\\r\\b\\f\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"Grüße 中文 \xF0\x9F\x98\x80", "Grüße 中文 \xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + fffd + "z"},
      {"\xC3", fffd},                                   // cut short at the end
      {"\xE4\xB8x", fffd + fffd + "x"},                 // cut short before an ASCII byte
      {"\xC0\x80", fffd + fffd},                        // overlong NUL
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80", fffd},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(FilesListingClock, FilesListingJsonHasTheExactText) {
  EXPECT_EQ(listingJson("RW", "R", {}), "{\"currentMask\":\"RW\",\"files\":[]}");
  // 2017-11-05 09:05:59 in Berlin (CET) is 08:05:59 UTC.
  const std::time_t nineOFive = 1509869159;
  std::vector<ListedEntry> entries = {
      {"a\"dir", true, 4096, nineOFive, "R"},
      {"hidden", false, 1, nineOFive, ""},
      {"b.txt", false, 12, nineOFive + 1, "RW"},
      {"last hidden", false, 1, nineOFive, ""},
  };
  EXPECT_EQ(
      listingJson("", "W", entries),
      "{\"currentMask\":\"\",\"files\":["
      "{\"name\":\"a\\\"dir\", \"dir\":true, \"size\":4096, \"modified\":\"2017-11-05 09:05\", "
      "\"icon\":\"\", \"mask\":\"R\",\"guestMask\":\"W\"},"
      "{\"name\":\"b.txt\", \"dir\":false, \"size\":12, \"modified\":\"2017-11-05 09:06\", "
      "\"icon\":\"\", \"mask\":\"RW\",\"guestMask\":\"W\"}]}");
  EXPECT_EQ(listingJson("R", "", {{"x", false, 0, nineOFive, ""}}),
            "{\"currentMask\":\"R\",\"files\":[]}");
}

// A large directory is examined and written in pieces: joined, they are the whole text, also
// when a piece holds only entries that are left out.
TEST_F(FilesListingClock, FilesListingPiecesMakeTheWholeText) {
  const vexo::testing::TempDir dir("vexo-listing");
  for (int i = 0; i < 40; ++i) std::ofstream(dir / ("f" + std::to_string(100 + i))) << i;
  fs::create_directories(dir / "sub");
  // The first piece and some later ones are left out whole.
  auto maskOf = [](const std::string& name) {
    return name < "f108" || (name >= "f120" && name < "f127") ? "" : "R";
  };
  auto entries = readEntries(dir.string());
  ASSERT_TRUE(entries.has_value());
  for (auto& entry : *entries) entry.mask = maskOf(entry.name);
  const std::string whole = listingJson("R", "W", *entries);

  auto reader = DirectoryReader::open(dir.string());
  ASSERT_TRUE(reader.has_value());
  ListingText text("R", "W");
  std::string pieces;
  text.appendHead(pieces);
  while (!reader->done()) {
    auto piece = reader->next(7);
    ASSERT_TRUE(piece.has_value());
    for (auto& entry : *piece) entry.mask = maskOf(entry.name);
    text.appendEntries(pieces, *piece);
  }
  ListingText::appendEnd(pieces);
  EXPECT_EQ(pieces, whole);
  EXPECT_NE(whole.find("\"f108\""), std::string::npos);
}

TEST_F(FilesListingClock, FilesListingDirCookieLastsSixtyCalendarDays) {
  // 2026-03-01 12:00 CET; sixty days later is 2026-04-30 12:00 CEST, 10:00 GMT (not 11:00).
  const std::time_t noon = 1772362800;
  EXPECT_EQ(dirCookie("/a b/c", noon),
            "dir=%2Fa+b%2Fc; Path=/; Expires=Thu, 30 Apr 2026 10:00:00 GMT; HttpOnly");
  EXPECT_EQ(dirCookie("", noon), "dir=; Path=/; Expires=Thu, 30 Apr 2026 10:00:00 GMT; HttpOnly");
}

TEST(FilesListingRead, DescribesWhatEachEntryOpensInByteOrder) {
  const vexo::testing::TempDir dir("vexo-listing");
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "B.txt") << "x";
  // Where letter case tells names apart, "B.txt" sorts before "b.txt".
  const bool twoNames = !fs::exists(dir / "b.txt");
  std::ofstream(dir / (twoNames ? "b.txt" : "B.txt")) << "hello";
  std::ofstream(dir / ".hidden") << "";
  const bool linked = vexo::testing::makeLink(dir / "sub", dir / "link") &&
                      vexo::testing::makeLink("b.txt", dir / "filelink", false) &&
                      vexo::testing::makeLink("nowhere/at/all", dir / "dangling", false);

  auto entries = readEntries(dir.string());
  ASSERT_TRUE(entries.has_value());
  std::map<std::string, ListedEntry> byName;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    byName[e.name] = e;
  }
  std::vector<std::string> expected{".hidden", "B.txt"};
  if (twoNames) expected.push_back("b.txt");
  if (linked) expected.insert(expected.end(), {"dangling", "filelink", "link"});
  expected.push_back("sub");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(byName[twoNames ? "b.txt" : "B.txt"].size, 5);
  EXPECT_TRUE(byName["sub"].dir);
  // Listed times are seconds since 1970, as the page shows them.
  EXPECT_LE(std::abs(byName["sub"].modified - std::time(nullptr)), 60);
  EXPECT_FALSE(readEntries((dir / "B.txt").string()).has_value());
  EXPECT_FALSE(readEntries((dir / "missing").string()).has_value());
  if (!linked) GTEST_SKIP() << vexo::testing::kNoLinks;
  // A link that leads nowhere is a file of its own (POSIX: the size of its target's text).
  EXPECT_FALSE(byName["dangling"].dir);
#ifndef _WIN32
  EXPECT_EQ(byName["dangling"].size, 14);
#endif
  EXPECT_FALSE(byName["filelink"].dir);
  EXPECT_EQ(byName["filelink"].size, 5) << "a link to a file has the file's size";
  EXPECT_TRUE(byName["link"].dir) << "a link to a directory is a directory";
}

}  // namespace
}  // namespace vexo::files
