/*
 * Trims, compares, splits and joins text byte by byte, with no locale involved. The trimming and
 * splitting functions return views into the caller's text, which must outlive them, while
 * lowerAscii, removeSpaces and split2Rows build new strings.
 */
#include "core/text.hpp"

namespace vexo::core {

std::string_view trimLeft(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim(std::string_view text) {
  text = trimLeft(text);
  // With nothing but blanks the view is empty by now and the search gives npos; npos + 1 wraps to
  // 0, so the result is empty as well.
  return text.substr(0, text.find_last_not_of(kBlanks) + 1);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string removeSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

std::vector<std::string_view> splitText(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    // A separator at the end leaves one more, empty piece: "a," gives "a" and "", and an empty
    // text gives one empty piece.
    const auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string split2Rows(int indent, const std::vector<std::string>& items) {
  std::string text;
  const std::string lead = "\n" + std::string(indent > 0 ? indent : 0, ' ') + "\t";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += lead;
    text += items[i];
  }
  return text;
}

}  // namespace vexo::core
