#include "core/text.hpp"

#include <gtest/gtest.h>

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

TEST(CoreTextTest, SplitTextKeepsEmptyPieces) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(splitText("", ','), Parts{""});
  EXPECT_EQ(splitText("a,,b", ','), (Parts{"a", "", "b"}));
  EXPECT_EQ(splitText(",", ','), (Parts{"", ""}));
}

}  // namespace
}  // namespace vexo::core
