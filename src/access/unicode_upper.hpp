#pragma once

// The system's own upper-case mapping of one code point, whatever locale the process runs in.
namespace vexo::access {

// `value`'s upper case, or `value` itself when it has none or the mapping is not available.
char32_t unicodeUpper(char32_t value);

}  // namespace vexo::access
