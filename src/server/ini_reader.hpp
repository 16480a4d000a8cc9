#pragma once
#include <expected>
#include <map>
#include <string>
#include <string_view>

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
  std::string get(std::string_view section, std::string_view key) const;
  std::string getDefault(std::string_view key) const;

 private:
  using Section = std::map<std::string, std::string>;  // lower-case key -> raw value

  std::string expand(std::string_view value, const std::string& section, int depth,
                     int& budget) const;
  const std::string* find(const std::string& section, const std::string& key) const;

  std::map<std::string, Section> sections_;  // lower-case name ("" = default) -> pairs
};

}  // namespace vexo::server
