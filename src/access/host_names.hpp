#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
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

// A host name as compared: lower-case, without a final dot.
std::string normalHostName(std::string_view name);

// Suffixes that the public DNS does not delegate, under which routers and owners name machines.
inline constexpr std::string_view kPrivateSuffixes[] = {
    "local", "lan", "home", "home.arpa", "internal", "localdomain", "intranet", "corp", "private",
};

// The names accepted besides IP literals, "localhost" and names under the private suffixes.
struct AcceptedHosts {
  // The machine's name and its first label: alone or followed by any suffix, as routers name it
  // ("pc.fritz.box", "pc.lan"). Not a machine called "localhost", whose name stands alone.
  std::vector<std::string> machineNames;
  // Exactly these: the names of VEXO_HOSTS and those the hosts file gives this machine.
  std::unordered_set<std::string> names;
  std::string setting;  // VEXO_HOSTS as given, for the advice on refused names
  // Tells one set of names from another, for answers remembered per set.
  std::uint64_t generation = nextGeneration();

  static std::uint64_t nextGeneration();
};

// The accepted names for the machine's name, the VEXO_HOSTS value (comma-separated) and the names
// taken from the hosts file.
AcceptedHosts acceptedHostNames(std::string_view machineName, std::string_view setting,
                                std::span<const std::string> hostsFileNames = {});

// The names that a hosts file ("ADDRESS NAME [ALIAS...]" per line, "#" comments) maps to a
// loopback address or to one of `ownAddresses` (the machine's addresses as text, IPv4 or IPv6).
std::vector<std::string> hostsFileNames(std::string_view text,
                                        std::span<const std::string> ownAddresses);

// Whether a "Host" value names this server: an IPv4 or bracketed IPv6 literal, "localhost", a
// name under a private suffix or one of `accepted`, in any letter case, with or without a port or
// a final dot.
bool isAcceptedHost(std::string_view host, const AcceptedHosts& accepted);

// The process's accepted names, set once at start-up.
AcceptedHosts& acceptedHosts();

// isAcceptedHost, remembering the last accepted name of the calling thread.
bool isAcceptedHostRemembered(std::string_view host, const AcceptedHosts& accepted);

// Decides which refused host names get a console line: each at most once a period. The table is
// bounded: while it is full of names refused within the period, further names get no line of their
// own and are counted into the next line written.
class RefusedHostLog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Report {
    std::uint64_t unshown = 0;  // refused names left without a line since the last one
  };
  // Whether a line is due for `name` refused at `now`, with the count of names left unshown.
  std::optional<Report> note(std::string_view name, Clock::time_point now);

 private:
  struct Entry {
    std::string name;
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t unshown_ = 0;
};

// The console line for a refused name: the name (control bytes escaped, cut to a DNS name's
// length), the client and the VEXO_HOSTS value that admits it.
std::string refusedHostLine(std::string_view host, std::string_view client,
                            std::string_view setting, std::uint64_t unshown);

}  // namespace vexo::access
