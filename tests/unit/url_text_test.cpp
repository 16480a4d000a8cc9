/*
 * Runs tables of inputs through the URL and HTML text functions and compares the results with
 * fixed texts. Two decoders share one table, because they differ only in how they treat "+". The
 * query and component escapers are also decoded again, which must restore the input.
 */
#include "core/url_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexo::core {
namespace {

// An empty optional means that the whole input is refused, unlike an empty string, which is a
// valid result.
struct DecodeCase {
  std::string input;
  std::optional<std::string> path;   // percentDecodePath
  std::optional<std::string> query;  // queryUnescape
};

TEST(UrlTextTest, DecodesPercentEscapesAndRejectsBrokenOnes) {
  // "a%20b+c" tells the decoders apart: a path keeps the plus, a query turns it into a space. An
  // escaped plus, %2B, stays a plus in both.
  const DecodeCase cases[] = {
      {"/plain/path", "/plain/path", "/plain/path"},
      {"a%20b+c", "a b+c", "a b c"},
      {"%e4%B8%ad", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"%2F%25%2B", "/%+", "/%+"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"", "", ""},
      {"%", std::nullopt, std::nullopt},
      {"abc%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
      {"ok%2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecodePath(c.input), c.path) << c.input;
    EXPECT_EQ(queryUnescape(c.input), c.query) << c.input;
  }
}

TEST(UrlTextTest, EscapesPathsKeepingWhatAPathMayHold) {
  // The explicit length 3 covers the slash and the two control bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"/shared/a.txt", "/shared/a.txt"},
      {"/a b/c", "/a%20b/c"},
      {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~"},
      {"/?#%\"'<>[]\\^`{|}", "/%3F%23%25%22%27%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"/\xE4\xB8\xAD", "/%E4%B8%AD"},
      {std::string("/\x01\x7F", 3), "/%01%7F"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(escapePath(input), expected) << input;
}

TEST(UrlTextTest, QueryEscapeUsesFormEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc-_.~XYZ019", "abc-_.~XYZ019"}, {"a b", "a+b"}, {"a+b&c=d/e", "a%2Bb%26c%3Dd%2Fe"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(queryEscape(input), expected) << input;
    // Decoding has to be the form variant, since a space was written as "+".
    EXPECT_EQ(queryUnescape(queryEscape(input)), input) << input;
  }
}

TEST(UrlTextTest, EscapeComponentKeepsWhatEncodeURIComponentKeeps) {
  // A space becomes %20 here, never "+", so the path decoder can reverse it. The last input needs
  // its length, as a zero byte would end it.
  const std::pair<std::string, std::string> cases[] = {
      {"alice-_.!~*'()Z9", "alice-_.!~*'()Z9"},
      {"a b;c,d\"e\\f%+/=&", "a%20b%3Bc%2Cd%22e%5Cf%25%2B%2F%3D%26"},
      {"\xE5\xBC\xA0\xE4\xB8\x89", "%E5%BC%A0%E4%B8%89"},
      {std::string("\x00\xFF", 2), "%00%FF"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(escapeComponent(input), expected) << input;
    EXPECT_EQ(percentDecodePath(escapeComponent(input)), input) << input;
  }
}

TEST(UrlTextTest, HtmlEscapesTheFiveSpecialCharacters) {
  // Each ampersand is escaped once: those that begin the new entities must not be escaped again.
  EXPECT_EQ(htmlEscape("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(htmlEscape("plain \xE4\xB8\xAD"), "plain \xE4\xB8\xAD");
}

}  // namespace
}  // namespace vexo::core
