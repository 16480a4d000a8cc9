/*
 * Turns the text of an address setting into a ban or an allow list and judges client addresses by
 * it. parseAllowAddresses lower-cases the text, picks the list and has validItem vet each item
 * before storing it; isAddressAllowed later looks the client up through checkIPisAllow. Ranges are
 * compared as 16-byte values but single entries as text, so the two kinds pass different checks on
 * entry. A non-empty ban list decides alone: the allow list is then not consulted.
 */
#include "access/address_lists.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "core/socket_headers.hpp"
#include "core/text.hpp"

namespace vexo::access {

namespace {

using core::splitText;

using Address16 = std::array<unsigned char, 16>;

constexpr std::string_view kBanPrefix = "not(";
constexpr std::string_view kBanSuffix = ")";

// Strict dotted decimal of our own: inet_pton refuses leading zeros, which users may write.
std::optional<std::array<unsigned char, 4>> parseDottedDecimal(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      // Checked after each digit, so value never exceeds 2559 and cannot overflow however long the
      // group is. "256" fails at its third digit, while "0007" passes as 7.
      if (value > 255) return std::nullopt;
      ++pos;
    }
    // An empty group, as in "1..2.3", is refused here rather than read as 0.
    if (pos == start) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return bytes;
}

Address16 mapIPv4(const std::array<unsigned char, 4>& v4) {
  Address16 out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, v4.data(), v4.size());
  return out;
}

bool isMapped(const Address16& address) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
}

// The 16-byte form of any IP address text, through which addresses are ordered.
std::optional<Address16> parseAddress(std::string_view text) {
  if (auto v4 = parseDottedDecimal(text)) return mapIPv4(*v4);
  Address16 out{};
  // c_str() ends at the first NUL, so without this test "::1" followed by a NUL and more text
  // would parse as "::1".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  if (::inet_pton(AF_INET6, terminated.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// The form in which the server sees a client's address: dotted decimal without leading zeros.
bool isCanonicalDotted(std::string_view text) {
  const auto bytes = parseDottedDecimal(text);
  if (!bytes) return false;
  std::string canonical;
  for (unsigned char b : *bytes) {
    if (!canonical.empty()) canonical += '.';
    canonical += std::to_string(b);
  }
  return canonical == text;
}

bool validItem(std::string_view item) {
  const auto parts = splitText(item, '-');
  // A single entry is compared as text with the client's address, so only the client's own form
  // can ever match: "127.0.0.002" or "::ffff:127.0.0.2" would silently admit or ban nobody.
  if (parts.size() != 2) return isCanonicalDotted(item);
  // Must come before the dereferences below: a text that passes checkIPv4 also parses in
  // parseAddress. Equal ends are accepted, reversed ones are not.
  if (!checkIPv4(parts[0]) || !checkIPv4(parts[1])) return false;
  return *parseAddress(parts[0]) <= *parseAddress(parts[1]);
}

std::string formatList(std::string_view label, const std::vector<std::string>& entries,
                       int indent) {
  return std::string(label) + "\n" + std::string(indent + 2, ' ') + "\t" +
         core::split2Rows(indent + 2, entries);
}

}  // namespace

AddressLists& addressLists() {
  static AddressLists instance;
  return instance;
}

bool parseAllowAddresses(AddressLists& lists, std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  std::string_view items = lower;
  std::vector<std::string>* target = &lists.allow;
  // The length test keeps the subtraction below from wrapping. "not()" has just the required 5
  // characters and leaves items empty, so nothing is added to either list.
  if (items.size() >= kBanPrefix.size() + kBanSuffix.size() && items.starts_with(kBanPrefix) &&
      items.ends_with(kBanSuffix)) {
    items = items.substr(kBanPrefix.size(), items.size() - kBanPrefix.size() - kBanSuffix.size());
    target = &lists.ban;
  }
  if (items.empty()) return true;

  for (std::string_view item : splitText(items, ',')) {
    if (item.empty()) continue;
    if (!validItem(item)) return false;
    target->emplace_back(item);
  }
  return true;
}

bool checkIPisAllow(std::string_view address, const std::vector<std::string>& list) {
  // Parsed once for all entries. If it fails, ranges are passed over but single entries are still
  // compared as text.
  const auto parsed = parseAddress(address);
  for (const std::string& entry : list) {
    const auto parts = splitText(entry, '-');
    if (parts.size() == 1) {
      // Single entries compare as written: "010.0.0.1" never matches 10.0.0.1.
      if (entry == address) return true;
    } else if (parts.size() == 2 && parsed) {
      const auto first = parseAddress(parts[0]);
      const auto last = parseAddress(parts[1]);
      if (first && last && *first <= *parsed && *parsed <= *last) return true;
    }
  }
  return false;
}

bool checkIPv4(std::string_view text) {
  if (parseDottedDecimal(text)) return true;
  const auto address = parseAddress(text);
  return address && isMapped(*address);
}

bool isAddressAllowed(const AddressLists& lists, std::string_view address) {
  if (!lists.ban.empty()) return !checkIPisAllow(address, lists.ban);
  if (!lists.allow.empty()) return checkIPisAllow(address, lists.allow);
  return true;
}

std::string formatAllowAddresses(const AddressLists& lists, int indent) {
  // A negative count would turn into a huge size when the padding string is built.
  const int n = indent > 0 ? indent : 0;
  if (!lists.ban.empty()) return formatList("Bans:", lists.ban, n);
  if (!lists.allow.empty()) return formatList("Allow:", lists.allow, n);
  return "Accept any addresses";
}

}  // namespace vexo::access
