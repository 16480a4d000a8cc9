#pragma once
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::server {

// An INI file read with the conventions users' configuration files rely on: "#" and ";"
// comments, "[section]" headers, "key = value" or "key: value", keys and section names compared
// ignoring case, values in """triple quotes""" or `backquotes` over several lines, backslash
// continuation, inline comments, one pair of surrounding quotes removed and "%(key)s" references.
class IniFile {
 public:
  // Fails on a "[" without "]", a line that is neither comment, header nor "key=value", and a
  // quoted value that is never closed; the message names the line.
  static std::expected<IniFile, std::string> parse(std::string_view text);
  static std::expected<IniFile, std::string> load(const std::string& fileName);

  // The value with its references replaced; "" when the key is absent. The section "" and
  // "DEFAULT" (any case) are the default section, which also holds the lines before any header.
  // A reference to a key that exists nowhere stays as written. Fails when references nest deeper
  // than kMaxReferenceDepth (a loop does) or the expansion outgrows its bounds in size or work.
  std::expected<std::string, std::string> get(std::string_view section, std::string_view key) const;
  std::expected<std::string, std::string> getDefault(std::string_view key) const;

  struct Key {
    std::string section;  // lower case; "" is the default section
    std::string name;     // lower case
    std::string raw;      // the value as read, references not replaced
  };
  // Every key of the file, by section and then by name.
  std::vector<Key> keys() const;

  static constexpr int kMaxReferenceDepth = 10;
  // Far more than any list of rules or addresses; a file that expands past it is a mistake.
  static constexpr std::size_t kMaxExpandedBytes = 1 << 20;
  // Bytes of values scanned over all references of one lookup, so that many references to a
  // long value cannot stall start-up.
  static constexpr std::size_t kMaxExpansionWork = 16 << 20;

 private:
  using Section = std::map<std::string, std::string>;  // lower-case key -> raw value
  struct Budget;

  std::expected<void, std::string> expand(std::string_view value, const std::string& section,
                                          int depth, Budget& budget, std::string& out) const;
  const std::string* find(const std::string& section, const std::string& key) const;

  std::map<std::string, Section> sections_;  // lower-case name ("" = default) -> pairs
};

}  // namespace vexo::server
