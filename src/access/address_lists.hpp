#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vexo::access {

// At most one list is in force: a non-empty ban list admits everybody else, a non-empty allow
// list admits only its entries. Entries are single addresses or ranges "first-last".
struct AddressLists {
  std::vector<std::string> allow, ban;
};

// The process-wide lists, filled during start-up and only read while serving.
AddressLists& addressLists();

// Appends the entries of "item[,item...]" (allow list) or "not(item[,item...])" (ban list).
// False at the first bad item; the items before it stay. A single address must be written as
// clients are seen (dotted decimal, no leading zeros): it is compared as text. Range ends may
// take any IPv4 form, as they are compared as numbers.
bool parseAllowAddresses(AddressLists& lists, std::string_view text);
// True when the dotted-decimal address equals a single entry as text or lies inside a range.
bool checkIPisAllow(std::string_view address, const std::vector<std::string>& list);
// True for dotted decimal (leading zeros allowed) and IPv4-mapped IPv6 ("::ffff:a.b.c.d").
bool checkIPv4(std::string_view text);
// Whether a client with this address is admitted.
bool isAddressAllowed(const AddressLists& lists, std::string_view address);
// The mode and the entries for the console banner.
std::string formatAllowAddresses(const AddressLists& lists, int indent);

}  // namespace vexo::access
