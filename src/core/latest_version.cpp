/*
 * Keeps one process-wide version text behind an atomic shared pointer and orders version texts by
 * number. Storing swaps in a new string, so a reader's loaded pointer stays valid and unchanged.
 * Comparison turns each text into a pair of clamped integers and needs no shared state.
 */
#include "core/latest_version.hpp"

#include <atomic>
#include <climits>
#include <cstdint>
#include <utility>

namespace vexo::core {

namespace {

// Never destroyed: the version task may still be running while the process exits.
auto& latest =
    *new std::atomic<std::shared_ptr<const std::string>>(std::make_shared<const std::string>());

// A decimal integer with an optional sign, clamped to 32 bits; anything else reads as 0.
std::int32_t readPart(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // Growth stops once the value passes 2^40, so a long run of digits cannot overflow; later
    // characters are still checked, and the result is clamped below.
    if (value <= INT64_C(1) << 40) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return std::int32_t(value);
}

std::pair<std::int32_t, std::int32_t> majorMinor(std::string_view version) {
  auto dot = version.find('.');
  if (dot == std::string_view::npos) return {readPart(version), 0};
  auto minor = version.substr(dot + 1);
  if (minor.find('.') != std::string_view::npos) return {0, 0};
  return {readPart(version.substr(0, dot)), readPart(minor)};
}

}  // namespace

int compareVer(std::string_view left, std::string_view right) {
  auto a = majorMinor(left);
  auto b = majorMinor(right);
  if (a == b) return 0;
  // Pairs compare major first, then minor as numbers: 1.10 is newer than 1.9.
  return a > b ? 1 : -1;
}

std::shared_ptr<const std::string> latestVersion() {
  return latest.load();
}

void setLatestVersion(std::string version) {
  latest.store(std::make_shared<const std::string>(std::move(version)));
}

}  // namespace vexo::core
