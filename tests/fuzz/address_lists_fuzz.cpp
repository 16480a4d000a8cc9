// Allow and ban list texts: every entry kept is an IPv4 address or an ordered range of them,
// an address written as an entry is matched by it, only one list is ever filled, and the
// banner text of any list can be written.
#include "access/address_lists.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view address = in.field();
  const std::string_view text = in.rest();

  access::AddressLists lists;
  (void)access::parseAllowAddresses(lists, text);
  fuzz::check(lists.allow.empty() || lists.ban.empty(), "both lists filled", text);
  for (const auto* list : {&lists.allow, &lists.ban}) {
    for (const auto& entry : *list) {
      const auto parts = core::splitText(entry, '-');
      if (parts.size() == 1) {
        fuzz::check(access::checkIPv4(entry), "entry is no IPv4 address", entry);
        // Compared as text with a client's dotted address: only that form could ever match.
        bool canonical = entry.find(':') == std::string::npos;
        for (std::string_view number : core::splitText(entry, '.'))
          canonical = canonical && !(number.size() > 1 && number.front() == '0');
        fuzz::check(canonical, "a single entry no client address can match", entry);
        fuzz::check(access::checkIPisAllow(entry, *list), "entry does not match itself", entry);
      } else {
        fuzz::check(parts.size() == 2 && access::checkIPv4(parts[0]) && access::checkIPv4(parts[1]),
                    "range of no IPv4 addresses", entry);
        // Both ends lie inside an ordered range.
        fuzz::check(
            access::checkIPisAllow(parts[0], *list) && access::checkIPisAllow(parts[1], *list),
            "range does not hold its ends", entry);
      }
    }
  }
  const bool allowed = access::isAddressAllowed(lists, address);
  if (lists.allow.empty() && lists.ban.empty()) fuzz::check(allowed, "empty lists refuse");
  if (!lists.ban.empty())
    fuzz::check(allowed == !access::checkIPisAllow(address, lists.ban), "ban");
  (void)access::formatAllowAddresses(lists, static_cast<int>(address.size() % 40) - 4);
  return 0;
}
