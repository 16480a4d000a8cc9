#pragma once
#include <string>
#include <string_view>

namespace vexo::access {

// How the shared directory's file system compares names. On FAT, exFAT, NTFS, SMB shares or
// case-folding ext4 directories "SECRET" opens "secret", and the Linux FAT driver also ignores
// trailing dots: a rule written for one spelling must hold for every spelling that opens the
// same directory.
struct NameFolding {
  // Which letters a file system that ignores letter case takes for one another.
  enum class Letters {
    Unicode,  // a guess where the file system's own table is unknown: all of Unicode
    Exfat,    // exFAT's standard up-case table
    Ascii,    // only "a" to "z", as the Linux FAT driver compares long names
  };

  bool letterCase = false;      // "A" and "a" name the same entry
  bool trailingDots = false;    // "name." names "name"
  bool trailingBlanks = false;  // "name " names "name"
  Letters letters = Letters::Unicode;

  bool any() const { return letterCase || trailingDots || trailingBlanks; }
};

// The form of `name` under which every spelling that the file system takes for the same entry
// compares equal: letters upper-cased by the folding's table, ignored trailing dots and blanks
// dropped. Bytes that are not UTF-8 stay as they are.
std::string foldName(std::string_view name, const NameFolding& folding);

// The code unit exFAT's standard up-case table maps `unit` to (itself for most).
char16_t exfatUpcase(char16_t unit);

}  // namespace vexo::access
