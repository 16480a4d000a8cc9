// Resumable uploads: the "Upload-Metadata" header and the signed upload address. Any header text
// either fails or gives pairs that, encoded again, read back the same; any address text either
// fails or names a ticket; a ticket the server made reads back whole, and changing any one
// character of its address, or the key, makes it worthless.
#include <algorithm>

#include "core/base64.hpp"
#include "files/resumable.hpp"
#include "fuzz_input.hpp"

using namespace vexo;

namespace {

constexpr access::TokenKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Standard base64 with padding, as tus clients send it, made from the URL-safe encoder.
std::string standardBase64(std::string_view bytes) {
  std::string out = core::encodeBase64Url(bytes);
  std::replace(out.begin(), out.end(), '-', '+');
  std::replace(out.begin(), out.end(), '_', '/');
  while (out.size() % 4 != 0) out += '=';
  return out;
}

void checkMetadata(std::string_view header) {
  auto pairs = files::parseUploadMetadata(header);
  if (!pairs) return;
  std::string again;
  for (const auto& [key, value] : *pairs) {
    fuzz::check(!key.empty() && key.find_first_of(" ,\t") == std::string::npos,
                "a key with a separator", key);
    if (!again.empty()) again += ',';
    again += key;
    if (!value.empty()) again += ' ' + standardBase64(value);
  }
  fuzz::check(files::parseUploadMetadata(again) == pairs, "metadata does not read back", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  files::UploadTicket ticket;
  ticket.account = in.field();
  ticket.folder = in.field();
  ticket.name = in.field();
  ticket.length = static_cast<std::uint64_t>(in.number());
  ticket.expires = in.number() & ((std::int64_t{1} << 40) - 1);
  ticket.id = in.field();
  const std::uint8_t change = in.byte();
  const std::string_view text = in.rest();

  checkMetadata(text);

  // Text from outside: refused, or a ticket whose own address reads back as it.
  if (auto found = files::decodeTicket(text, kKey))
    fuzz::check(files::decodeTicket(files::encodeTicket(*found, kKey), kKey) == found,
                "an accepted ticket does not read back");

  const std::string made = files::encodeTicket(ticket, kKey);
  fuzz::check(!made.empty(), "no address made");
  fuzz::check(files::decodeTicket(made, kKey) == ticket, "a ticket of ours does not read back",
              made);
  access::TokenKey other = kKey;
  other[change % other.size()] ^= 0x80;
  fuzz::check(!files::decodeTicket(made, other), "another key accepts the address");
  std::string altered = made;
  const std::size_t at = (change * 7919u) % altered.size();
  if (altered[at] != '.') {
    altered[at] = kUrlSafe[(kUrlSafe.find(altered[at]) + 1 + change % 63) % kUrlSafe.size()];
    fuzz::check(!files::decodeTicket(altered, kKey), "an altered address is accepted", altered);
  }
  return 0;
}
