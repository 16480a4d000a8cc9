#include "server/config_file.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "server/ini_reader.hpp"

namespace vexo::server {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Plain unsigned decimal only: no sign, no "0x", no trailing text.
std::optional<std::uint32_t> parsePort(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void parseConfigurationFile(const std::string& fileName) {
  parseConfigurationFile(fileName, settings(), access::authority(), access::addressLists());
}

void parseConfigurationFile(const std::string& fileName, Settings& settings,
                            access::Authority& authority, access::AddressLists& lists) {
  const auto file = IniFile::load(fileName);
  if (!file) return;

  // Kept as written: a relative path stays relative to the working directory.
  if (const std::string path = file->getDefault("path"); !path.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) settings.sharedDir = path;
  }

  if (const auto port = parsePort(file->getDefault("port")); port && *port != 0)
    settings.port = *port;

  std::string allow = file->getDefault("allow");
  std::erase(allow, ' ');
  if (!allow.empty()) {
    lists.allow.clear();
    lists.ban.clear();
    (void)access::parseAllowAddresses(lists, allow);  // a failure is silent by design
  }

  const std::string rule(trim(file->getDefault("rule")));
  if (!rule.empty()) {
    authority.reset();
    (void)access::parseAccessRules(authority, rule);  // a failure is silent by design
  }
}

}  // namespace vexo::server
