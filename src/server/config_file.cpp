#include "server/config_file.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/text.hpp"
#include "server/ini_reader.hpp"

namespace vexo::server {

namespace {

constexpr std::uint32_t kMaxPort = 65535;

// Plain unsigned decimal only: no sign, no "0x", no trailing text; 0 and numbers past the TCP
// range name no port.
std::optional<std::uint32_t> parsePort(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value > kMaxPort) return std::nullopt;
  return value;
}

constexpr std::string_view kKnownKeys[] = {"path", "port", "allow", "rule"};

// One line for each key that is never read: a key of another name (a typo such as "rules" would
// otherwise pass unseen), or a known key outside the default section. A default-section key that
// a value refers to as "%(key)s" is read through that reference.
std::vector<std::string> keyWarnings(const IniFile& file) {
  const auto keys = file.keys();
  auto referenced = [&](const std::string& name) {
    const std::string reference = "%(" + name + ")s";
    for (const auto& key : keys)
      if (core::lowerAscii(key.raw).find(reference) != std::string::npos) return true;
    return false;
  };
  std::vector<std::string> warnings;
  for (const auto& key : keys) {
    const bool known =
        std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key.name) != std::end(kKnownKeys);
    if (key.section.empty()) {
      if (!known && !referenced(key.name))
        warnings.push_back("unknown key \"" + key.name + "\" ignored");
    } else if (known) {
      warnings.push_back("key \"" + key.name + "\" in section [" + key.section +
                         "] ignored: it is read only before the first section or under [DEFAULT]");
    } else {
      warnings.push_back("unknown key \"" + key.name + "\" in section [" + key.section +
                         "] ignored");
    }
  }
  return warnings;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parseConfigurationFile(
    const std::string& fileName, Settings& settings, access::Authority& authority,
    access::AddressLists& lists) {
  std::vector<std::string> warnings;
  if (fileName.empty()) return warnings;
  const std::string where = "--file=\"" + fileName + "\": ";
  const auto file = IniFile::load(fileName);
  if (!file) return std::unexpected("error on " + where + file.error());
  auto value = [&](std::string_view key) -> std::expected<std::string, std::string> {
    auto text = file->getDefault(key);
    if (!text) return std::unexpected("error on " + where + std::string(key) + ": " + text.error());
    return text;
  };

  for (auto& warning : keyWarnings(*file)) warnings.push_back("warning: " + where + warning);

  // Kept as written: a relative path stays relative to the working directory.
  const auto path = value("path");
  if (!path) return std::unexpected(path.error());
  if (!path->empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*path, ec))
      settings.sharedDir = *path;
    else
      warnings.push_back("warning: " + where + "path \"" + *path +
                         "\" is not a directory; sharing " + settings.sharedDir);
  }

  const auto port = value("port");
  if (!port) return std::unexpected(port.error());
  if (!port->empty()) {
    if (const auto number = parsePort(*port))
      settings.port = *number;
    else
      warnings.push_back("warning: " + where + "port \"" + *port +
                         "\" is not a port number; listening on " + std::to_string(settings.port));
  }

  auto allow = value("allow");
  if (!allow) return std::unexpected(allow.error());
  std::erase(*allow, ' ');
  if (!allow->empty()) {
    lists.allow.clear();
    lists.ban.clear();
    if (!access::parseAllowAddresses(lists, *allow))
      return std::unexpected("error on " + where + "allow \"" + *allow + "\" does not parse");
  }

  const auto rule = value("rule");
  if (!rule) return std::unexpected(rule.error());
  if (const std::string_view text = core::trim(*rule); !text.empty()) {
    authority.reset();
    // The value is not repeated: it holds passwords.
    if (!access::parseAccessRules(authority, text))
      return std::unexpected("error on " + where + "the rule value does not parse");
  }
  return warnings;
}

}  // namespace vexo::server
