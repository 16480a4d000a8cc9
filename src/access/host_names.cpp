#include "access/host_names.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace vexo::access {

namespace {

// Only spaces are cut: a host name list is typed on one line, and a tab or line break inside it
// names no host.
std::string normalName(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.ends_with('.')) name.remove_suffix(1);
  return core::lowerAscii(name);
}

bool isIpLiteral(const std::string& host) {
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
  return ::inet_pton(AF_INET, host.c_str(), address) == 1;
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  std::string_view portText;
  bool hasPort = false;
  if (text.starts_with("[")) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    std::size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = text.substr(colon + 1);
      hasPort = true;
    }
  }
  if (out.host.empty() || out.host.find_first_of("/?#@ ") != std::string_view::npos)
    return std::nullopt;
  if (hasPort && !portText.empty()) {  // "host:" stands for the default port
    if (portText.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    out.port = port;
  }
  return out;
}

std::vector<std::string> acceptedHostNames(std::string_view machineName, std::string_view setting) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  };
  std::string machine = normalName(machineName);
  if (!machine.empty()) {
    std::string label = machine.substr(0, machine.find('.'));
    for (const auto& name : {machine, label}) {
      add(name);
      add(name + ".local");
    }
  }
  for (auto name : core::splitText(setting, ',')) add(normalName(name));
  return names;
}

bool isAcceptedHost(std::string_view host, const std::vector<std::string>& names) {
  auto parts = splitHostPort(host);
  if (!parts) return false;
  std::string name = normalName(parts->host);
  if (isIpLiteral(name) || name == "localhost") return true;
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace vexo::access
