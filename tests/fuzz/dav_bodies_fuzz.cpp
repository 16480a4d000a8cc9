// WebDAV request bodies and the If header: whatever the bytes, parsing ends without a fault; a
// property value written back as standalone XML parses again to the same value; and escaped text
// is always well-formed character data.
#include "dav/request_bodies.hpp"
#include "dav/xml_tree.hpp"
#include "fuzz_input.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view text = in.rest();

  switch (which % 4) {
    case 0:
      (void)dav::parsePropfind(text);
      break;
    case 1:
      if (auto changes = dav::parseProppatch(text)) {
        for (const auto& change : *changes) {
          if (change.remove) continue;
          // The stored value is placed inside another element when it is reported.
          std::string wrapped = "<v xmlns=\"urn:x\">" + change.value + "</v>";
          auto again = dav::parseXml(wrapped);
          fuzz::check(again.has_value(), "stored value does not parse", wrapped);
          fuzz::check(dav::innerXml(*again) == change.value, "stored value changes when re-read",
                      wrapped);
        }
      }
      break;
    case 2:
      (void)dav::parseLockinfo(text);
      break;
    case 3:
      if (auto lists = dav::parseIfHeader(text)) {
        fuzz::check(!lists->empty() && lists->size() <= dav::kMaxIfLists, "If lists out of bounds",
                    text);
        for (const auto& list : *lists)
          fuzz::check(!list.conditions.empty(), "an If list without conditions", text);
      }
      break;
  }
  const std::string escaped = "<a>" + dav::xmlEscape(text) + "</a>";
  fuzz::check(dav::parseXml(escaped).has_value(), "escaped text is not well-formed", escaped);
  return 0;
}
