/*
 * Starts from a default ServerLimits and overwrites the fields whose environment variable is set
 * and not empty. Times are read before the disk reserve, and the first malformed value ends the
 * call with a message naming its variable, so partly applied limits are not returned.
 */
#include "server/limits_env.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace vexo::server {

namespace {

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must fill the whole text: "5s" fails. Written as !(seconds > 0), the test also
  // refuses NaN, and the upper bound keeps the product below within long long.
  if (ec != std::errc{} || end != text.data() + text.size() || !(seconds > 0) || seconds > 1e9)
    return std::nullopt;
  // Rounding "0.0001" would give 0 ms; the minimum makes it 1 ms.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

std::optional<std::uint64_t> parseMebibytes(std::string_view text) {
  std::uint64_t mebibytes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
  // Larger values would lose their top bits in the shift by 20. Zero is accepted.
  if (ec != std::errc{} || end != text.data() + text.size() || mebibytes > (UINT64_MAX >> 20))
    return std::nullopt;
  return mebibytes << 20;
}

}  // namespace

std::expected<ServerLimits, std::string> serverLimitsFromEnvironment() {
  ServerLimits limits;
  const std::pair<const char*, std::chrono::milliseconds*> times[] = {
      {"VEXO_HEAD_TIMEOUT", &limits.headTimeout},
      {"VEXO_IDLE_TIMEOUT", &limits.idleTimeout},
      {"VEXO_PROGRESS_TIMEOUT", &limits.progressTimeout},
      {"VEXO_RESUMABLE_EXPIRY", &limits.resumableExpiry},
  };
  for (const auto& [name, value] : times) {
    const char* text = std::getenv(name);
    if (!text || !*text) continue;
    auto parsed = parseSeconds(text);
    if (!parsed)
      return std::unexpected(std::string(name) + "=\"" + text +
                             "\" is not a positive number of seconds");
    *value = *parsed;
  }
  if (const char* text = std::getenv("VEXO_DISK_RESERVE"); text && *text) {
    auto parsed = parseMebibytes(text);
    if (!parsed)
      return std::unexpected(std::string("VEXO_DISK_RESERVE=\"") + text +
                             "\" is not a whole number of MiB");
    limits.diskReserve = *parsed;
  }
  return limits;
}

}  // namespace vexo::server
