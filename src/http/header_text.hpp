#pragma once
#include <string_view>

namespace vexo::http {

// HTTP's optional white space is space and tab only, narrower than core::trim's C blanks: a
// vertical tab or form feed at the edge of a header value belongs to the value.
inline constexpr std::string_view kOws = " \t";
// Entity-tag lists and Range values have always been read with line ends as blanks too.
inline constexpr std::string_view kOwsAndLineEnds = " \t\r\n";

inline std::string_view trimOwsLeft(std::string_view text, std::string_view blanks = kOws) {
  auto first = text.find_first_not_of(blanks);
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

inline std::string_view trimOws(std::string_view text, std::string_view blanks = kOws) {
  text = trimOwsLeft(text, blanks);
  return text.substr(0, text.find_last_not_of(blanks) + 1);
}

}  // namespace vexo::http
