// Session tokens: any text names either nobody or a known account; a token the server made
// names its account until it expires; and changing any one character of it makes it worthless.
#include "access/session_token.hpp"
#include "fuzz_input.hpp"

using namespace vexo;

namespace {

constexpr access::TokenKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string name(in.field());
  const std::uint8_t change = in.byte();
  // The clock is ours, not the client's: any moment from 1970 to about 3000.
  const std::time_t now = static_cast<std::time_t>(in.number() & ((std::int64_t{1} << 35) - 1));
  const std::string_view token = in.rest();

  const std::map<std::string, std::string> accounts = {{"alice", "a"}, {"bob", "b"}, {name, "n"}};
  const std::string found = access::accountFromToken(token, kKey, now, accounts);
  fuzz::check(found.empty() || accounts.contains(found), "token names an unknown account", found);

  const std::string made = access::createToken(name, kKey, now);
  fuzz::check(!made.empty(), "no token made");
  const std::string back = access::accountFromToken(made, kKey, now, accounts);
  fuzz::check(back == name, "a token of ours does not name its account", made);
  access::TokenKey other = kKey;
  other[change % other.size()] ^= 0x80;
  fuzz::check(access::accountFromToken(made, other, now, accounts).empty(),
              "another key accepts the token");

  std::string altered = made;
  const std::size_t at = (change * 7919u) % altered.size();
  if (altered[at] != '.') {
    altered[at] = kAlphabet[(kAlphabet.find(altered[at]) + 1 + change % 63) % kAlphabet.size()];
    fuzz::check(access::accountFromToken(altered, kKey, now, accounts).empty(),
                "an altered token is accepted", altered);
  }
  return 0;
}
