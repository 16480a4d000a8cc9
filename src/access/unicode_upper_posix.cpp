#include <locale.h>

#include <clocale>
#include <cwctype>

#include "access/unicode_upper.hpp"

namespace vexo::access {

namespace {

// Case mappings of all of Unicode, whatever locale the process runs in.
locale_t unicodeLocale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

}  // namespace

char32_t unicodeUpper(char32_t value) {
  locale_t locale = unicodeLocale();
  if (locale == locale_t{}) return value;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(value), locale));
}

}  // namespace vexo::access
