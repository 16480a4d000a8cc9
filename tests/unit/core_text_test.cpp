#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vexo::core {
namespace {

TEST(CoreTextTest, TrimCutsTheBlanksOfIsspaceOnly) {
  struct Case {
    std::string_view text, trimmed, left;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" a b ", "a b", "a b "},
      {"\v\fa\r\n", "a", "a\r\n"},
      // Not blanks: NUL, the no-break space and other bytes past ASCII.
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << '"' << c.text << '"';
    EXPECT_EQ(trimLeft(c.text), c.left) << '"' << c.text << '"';
  }
}

TEST(CoreTextTest, LowerAndRemoveSpacesTouchOnlyTheirBytes) {
  EXPECT_EQ(lowerAscii("AbZ09-\xC3\x84\xC3\xA4"), "abz09-\xC3\x84\xC3\xA4");
  // Tabs survive: they may be part of a password.
  EXPECT_EQ(removeSpaces(" a b\tc "), "ab\tc");
}

TEST(CoreTextTest, EqualsIgnoringCaseReadsOnlyItsBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Sunday", "sunday", true},
      {"SUNDAY", "sundaY", true},
      {"Sunday", "Sundax", false},
      {"Sun", "Sunday", false},
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  // A view that ends where its allocation ends, differing only in the last letter's case: the
  // checked build reports any read past it.
  const auto exact = std::make_unique<char[]>(6);
  std::memcpy(exact.get(), "SundaY", 6);
  EXPECT_TRUE(equalsIgnoringCase(std::string_view(exact.get(), 6), "Sunday"));
}

TEST(CoreTextTest, SplitTextKeepsEmptyPieces) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(splitText("", ','), Parts{""});
  EXPECT_EQ(splitText("a,,b", ','), (Parts{"a", "", "b"}));
  EXPECT_EQ(splitText(",", ','), (Parts{"", ""}));
}

}  // namespace
}  // namespace vexo::core
