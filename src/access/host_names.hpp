#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The names under which this server may be asked for. A page whose own name was pointed at this
// machine (DNS rebinding) sends that name in "Host" and would pass for a page of ours.
namespace vexo::access {

struct HostPort {
  std::string_view host;  // "[v6]" keeps its brackets
  std::optional<unsigned> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when it does not parse.
std::optional<HostPort> splitHostPort(std::string_view text);

// The names besides IP literals and "localhost" that are accepted: the machine's name (and its
// first label when it holds dots), each also with ".local", and the comma-separated names of the
// setting. Lower-case, without a final dot.
std::vector<std::string> acceptedHostNames(std::string_view machineName, std::string_view setting);

// Whether a "Host" value names this server: an IPv4 or bracketed IPv6 literal, "localhost", or
// one of `names`, in any letter case, with or without a port or a final dot.
bool isAcceptedHost(std::string_view host, const std::vector<std::string>& names);

}  // namespace vexo::access
