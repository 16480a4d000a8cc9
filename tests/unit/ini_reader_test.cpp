/*
 * Checks how INI text becomes values: comments, section and key lookup, quoting, continued lines
 * and %(name)s references, plus the limits on expansion and the inputs that are refused. Most
 * checks are rows of one table, each parsed from a string and asked for a single key, so a new
 * convention needs only a new row. Parsing and lookup fail separately: broken syntax makes the
 * parse fail, while runaway references pass it and fail only when their key is read. Files on disk
 * matter only to the last test, which expects loading to fail.
 */
#include "server/ini_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::server {
namespace {

// One row of the table, filled by position, so the order of the fields matters. The name becomes
// part of the test's name and must be unique and made of letters, digits or underscores.
struct ValueCase {
  std::string name;
  std::string text;
  std::string section, key, value;
};

class IniValueTest : public testing::TestWithParam<ValueCase> {};

// A missing key is no error: the lookup still has to succeed and yields an empty value, as the
// rows MissingKey and OtherSectionHidden expect. It therefore can't be told apart here from a key
// set to nothing.
TEST_P(IniValueTest, ReadsValue) {
  const ValueCase& c = GetParam();
  const auto file = IniFile::parse(c.text);
  ASSERT_TRUE(file) << file.error();
  const auto value = file->get(c.section, c.key);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Conventions, IniValueTest,
    testing::Values(
        ValueCase{"CommentsAndBlankLines", "# a = 1\n  ; a = 2\n\n   \n\t a = 3\n", "", "a", "3"},
        ValueCase{"KeysIgnoreCase", "PORT = 8080\n", "", "port", "8080"},
        ValueCase{"LookupIgnoresCase", "port = 8080\n", "DEFAULT", "PoRt", "8080"},
        ValueCase{"DefaultHeaderAnyCase", "[other]\na = 1\n[Default]\na = 2\n", "", "a", "2"},
        ValueCase{"OtherSectionHidden", "[server]\nport = 1\n", "", "port", ""},
        ValueCase{"SectionNameUpToLastBracket", "[ My]Sec ] tail\nk = v\n", "my]sec", "k", "v"},
        ValueCase{"FirstSeparatorWins", "a : b = c\n", "", "a", "b = c"},
        ValueCase{"ColonAfterEquals", "a = b:c\n", "", "a", "b:c"},
        ValueCase{"EmptyValue", "a =\n", "", "a", ""},
        ValueCase{"LastDuplicateWins", "a = 1\nA = 2\n", "", "a", "2"},
        ValueCase{"InlineComment", "a = abc # x\n", "", "a", "abc"},
        ValueCase{"InlineCommentSemicolon", "a = abc;x#y\n", "", "a", "abc"},
        ValueCase{"DoubleQuotesRemoved", "a = \" x y \"\n", "", "a", " x y "},
        ValueCase{"SingleQuotesRemoved", "a = 'x'\n", "", "a", "x"},
        ValueCase{"OtherQuoteKindKept", "a = \"'x'\"\n", "", "a", "'x'"},
        ValueCase{"InnerQuoteKeepsPair", "a = \"x\"y\"\n", "", "a", "\"x\"y\""},
        ValueCase{"UnpairedQuoteKept", "a = \"x'\n", "", "a", "\"x'"},
        ValueCase{"LoneQuoteKept", "a = \"\n", "", "a", "\""},
        ValueCase{"TripleQuotesOneLine", "rule = \"\"\"::|a:p#;'x:rw\"\"\" tail\n", "", "rule",
                  "::|a:p#;'x:rw"},
        ValueCase{"TripleQuotesToLastOnLine", "a = \"\"\"x\"\"\"y\"\"\"\n", "", "a", "x\"\"\"y"},
        ValueCase{"TripleQuotesSeveralLines",
                  "a = \"\"\"first\n  second # x\n[not]\nthird\"\"\" tail\nb = 2\n", "", "a",
                  "first\n  second # x\n[not]\nthird"},
        ValueCase{"AfterTripleQuotesGoesOn", "a = \"\"\"x\ny\"\"\"\nb = 2\n", "", "b", "2"},
        ValueCase{"Backquotes", "a = `x#y;z`\n", "", "a", "x#y;z"},
        ValueCase{"BackquotesSeveralLines", "a = `x\n\ny`\n", "", "a", "x\n\ny"},
        // A continued value is taken as joined: comment and quotes stay.
        ValueCase{"Continuation", "a = one \\\n   two\\\n \"three # x\"\n", "", "a",
                  "one two\"three # x\""},
        ValueCase{"ContinuationEndsAtEmptyLine", "a = x\\\n\nb = 2\n", "", "a", "x"},
        ValueCase{"LineAfterContinuationEnd", "a = x\\\n\nb = 2\n", "", "b", "2"},
        ValueCase{"ContinuationAtEnd", "a = x\\", "", "a", "x"},
        ValueCase{"ReferenceSameSection", "d = /default\n[s]\nd = /own\np = %(D)s/x\n", "s", "p",
                  "/own/x"},
        ValueCase{"ReferenceDefaultSection", "base = /srv\n[s]\np = %(base)s/%(base)s\n", "s", "p",
                  "/srv//srv"},
        ValueCase{"ReferenceNested", "a = %(b)s!\nb = [%(c)s]\nc = z\n", "", "a", "[z]!"},
        ValueCase{"ReferenceUnknownKept", "a = x%(nope)sy%(\n", "", "a", "x%(nope)sy%("},
        ValueCase{"ReferenceOtherSectionNotSeen", "[t]\nb = 1\n[s]\na = %(b)s\n", "s", "a",
                  "%(b)s"},
        ValueCase{"ByteOrderMark", "\xEF\xBB\xBFport = 1\n", "", "port", "1"},
        ValueCase{"CrLfLines", "a = 1\r\nb = \"\"\"x\r\ny\"\"\"\r\n", "", "b", "x\ny"},
        ValueCase{"MissingKey", "a = 1\n", "", "b", ""}),
    [](const auto& info) { return info.param.name; });

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Covers three separate limits, on depth, output size and text read, each recognised by a part of
// its error message. The row with 1700 self-references must report depth, so that limit has to
// stop the descent before the branches multiply.
TEST(IniReaderTest, ReferencesAreBoundedInDepthSizeAndWork) {
  // Each of ten levels doubles: 2^10 copies of a 2 KiB value are past the size bound.
  std::string doubling;
  // Every level names the next one twice, so d0 holds two d1, four d2 and finally 1024 copies of
  // d10, which is 2 MiB from a very short text.
  for (int i = 0; i < 10; ++i)
    doubling +=
        "d" + std::to_string(i) + " = " + repeated("%(d" + std::to_string(i + 1) + ")s", 2) + "\n";
  doubling += "d10 = " + std::string(2048, 'x') + "\n";
  // In the last row, long is 13000 references of 5 bytes, or 65000 bytes. Reading it 300 times
  // makes 19.5 million bytes scanned for an empty result, which a limit on output alone would not
  // catch.
  struct Case {
    std::string text, key, problem;
  } cases[] = {
      {"a = %(a)s\n", "a", "nest deeper than 10"},
      {"b = %(c)s\nc = %(b)s\n", "b", "nest deeper than 10"},
      {"w = " + repeated("%(w)s", 1700) + "\n", "w", "nest deeper than 10"},
      {doubling, "d0", "expand past"},
      // Many references to a long value that expands to nothing: much to read, little output.
      {"e =\nlong = " + repeated("%(e)s", 13000) + "\nm = " + repeated("%(long)s", 300) + "\n", "m",
       "read more than"},
  };
  for (const auto& c : cases) {
    const auto file = IniFile::parse(c.text);
    // Even a key that refers to itself must parse, since the error is expected from the lookup.
    ASSERT_TRUE(file);
    const auto value = file->get("", c.key);
    ASSERT_FALSE(value) << c.key << " gave " << value->size() << " bytes";
    EXPECT_NE(value.error().find(c.problem), std::string::npos) << value.error();
  }

  // Ten levels are allowed, and so are long values without references.
  std::string deep;
  // k0 leads to k10 through exactly ten references, each adding one pair of angle brackets around
  // the z. One more level would cross the depth limit tested above.
  for (int i = 0; i < 10; ++i)
    deep += "k" + std::to_string(i) + " = <%(k" + std::to_string(i + 1) + ")s>\n";
  // The plain value is 2 << 20 bytes, the same 2 MiB at which the doubling case fails, which shows
  // that the size limit applies to expansion and not to stored text.
  deep += "k10 = z\nplain = " + std::string(2 << 20, 'p') + "\n";
  const auto file = IniFile::parse(deep);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->get("", "k0"), "<<<<<<<<<<z>>>>>>>>>>");
  EXPECT_EQ(file->get("", "plain")->size(), std::size_t(2 << 20));
}

// Valid lines before or after the broken one don't save the file. With five quotes in a row, three
// open the value and the two left are too few to close it.
TEST(IniReaderTest, SyntaxErrorsFailWholeFile) {
  for (const char* text : {"a = 1\n[server\nb = 2\n", "a = 1\njust words\nb = 2\n",
                           "a = \"\"\"never closed\nb = 2\n", "a = \"\"\"\"\"\n", "a = `open\n"}) {
    EXPECT_FALSE(IniFile::parse(text)) << text;
  }
}

// The three paths are an empty one, one that doesn't exist, and a directory, which exists but has
// no text to read.
TEST(IniReaderTest, LoadFailsWithoutReadableFile) {
  EXPECT_FALSE(IniFile::load(""));
  EXPECT_FALSE(IniFile::load("/nonexistent/vexo.ini"));
  EXPECT_FALSE(IniFile::load("/"));
}

}  // namespace
}  // namespace vexo::server
