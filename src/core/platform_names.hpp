#pragma once
#include <string_view>

// Names that a platform's file systems would not take as they stand.
namespace vexo::core {

// Whether Windows would open something other than the plain file `segment` names (one segment,
// without "/"): an alternate data stream ("notes.txt:hidden", "secret::$DATA"), a device (CON,
// PRN, AUX, NUL, COM0-9, LPT0-9 and their superscript forms, CONIN$, CONOUT$, also with an
// extension or blanks before it), a name that Windows stores without its trailing dots or
// blanks (so "secret." opens "secret"), or one holding a character Windows keeps out of names
// (<>"|?*, "\\" and control characters). Pure text rules, the same on every platform.
bool isWindowsSpecialName(std::string_view segment);

// Whether `segment` can be one segment of a path on this platform as it stands: on Windows
// every name but the special ones above; on POSIX systems any (only "/" and NUL are special,
// and are dealt with by the path rules).
bool isNativeName(std::string_view segment);

// Whether an entry may open under names other than its own beyond letter case: Windows gives
// long names a short 8.3 alias ("SECRET~1"), so that only the entry a name opens tells which
// entry it is.
bool hasNameAliases();

}  // namespace vexo::core
