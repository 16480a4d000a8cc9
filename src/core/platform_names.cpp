#include "core/platform_names.hpp"

#include <array>

namespace vexo::core {

namespace {

char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upperAscii(a[i]) != upperAscii(b[i])) return false;
  return true;
}

// The device names Windows resolves in any directory. The base of a name (before its first dot,
// blanks at its end dropped) is compared, so "nul.txt" and "Com1 .log" are devices too.
bool isDeviceName(std::string_view segment) {
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kPlain)
    if (equalsIgnoringCase(base, device)) return true;
  // COM and LPT with one digit, or with the superscript one, two or three (UTF-8 C2 B9, B2, B3).
  if (base.size() < 4) return false;
  std::string_view prefix = base.substr(0, 3);
  if (!equalsIgnoringCase(prefix, "COM") && !equalsIgnoringCase(prefix, "LPT")) return false;
  std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool isWindowsSpecialName(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (std::string_view(":<>\"|?*\\").find(c) != std::string_view::npos) return true;
  }
  // "." and ".." are the path rules' business.
  if (segment == "." || segment == "..") return false;
  if (segment.back() == '.' || segment.back() == ' ') return true;
  return isDeviceName(segment);
}

}  // namespace vexo::core
