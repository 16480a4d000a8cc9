#include <windows.h>

#include "access/unicode_upper.hpp"

namespace vexo::access {

char32_t unicodeUpper(char32_t value) {
  // UTF-16 in and out: a code point beyond the first plane is a surrogate pair.
  wchar_t in[2];
  int length = 1;
  if (value > 0xFFFF) {
    in[0] = static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
    length = 2;
  } else {
    in[0] = static_cast<wchar_t>(value);
  }
  wchar_t out[2];
  // The invariant locale: the same mapping whatever language the machine is set to.
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, length, out, length, nullptr,
                      nullptr, 0) != length)
    return value;
  if (length == 1) return out[0];
  if (out[0] < 0xD800 || out[0] > 0xDBFF || out[1] < 0xDC00 || out[1] > 0xDFFF) return value;
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
         (static_cast<char32_t>(out[1]) - 0xDC00);
}

}  // namespace vexo::access
