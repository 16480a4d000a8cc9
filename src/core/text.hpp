#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vexo::core {

// The blanks of C's isspace in the "C" locale. Settings, rules and INI lines are trimmed by this
// set; HTML (no vertical tab) and HTTP headers (space and tab only) keep their own.
inline constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trimLeft(std::string_view text);
std::string_view trim(std::string_view text);

// ASCII letters only: names and keys compare byte-wise past the ASCII range.
std::string lowerAscii(std::string_view text);

// Equal but for the letter case of ASCII letters. Reads exactly the bytes of both views (Beast's
// iequals of this Boost release reads one byte past them when only the last letter's case differs).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Drops every space character; tabs and other blanks stay (they may be part of a password).
std::string removeSpaces(std::string_view text);

// Every piece between separators, empty ones included: "a,,b" gives "a", "" and "b".
std::vector<std::string_view> splitText(std::string_view text, char separator);

// The first item, then each further item on a new line after indent blanks and a tab; no line
// break at the end.
std::string split2Rows(int indent, const std::vector<std::string>& items);

}  // namespace vexo::core
