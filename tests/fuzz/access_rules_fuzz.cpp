// Rule texts: whatever parses leaves accounts that log in with their password, masks stored in
// upper case, and a mask lookup that answers from the account's own rule set by the path's top
// directory; the banner text of any store can be written.
#include "access/authority.hpp"
#include "fuzz_input.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view account = in.field();
  const std::string_view path = in.field();
  const std::string_view text = in.rest();

  access::Authority store;
  const bool parsed = access::parseAccessRules(store, text);
  for (const auto& [name, password] : store.accounts) {
    fuzz::check(!name.empty() && !password.empty(), "empty name or password", text);
    fuzz::check(name.find_first_of(":| ") == std::string::npos, "name with a separator", name);
    fuzz::check(store.checkAccount(name, password) == access::AccountCheck::Match,
                "account cannot log in", name);
  }
  for (const auto& [name, ruleSet] : store.rules) {
    fuzz::check(name.empty() || store.accounts.contains(name), "rules of no account", name);
    for (const auto& [dir, mask] : ruleSet)
      for (char c : mask) fuzz::check(!(c >= 'a' && c <= 'z'), "mask not upper-case", mask);
  }
  // A pair whose directory is "/" may replace the root entry with any mask, but never drop it;
  // every other key is one whole top directory name, which a request can match.
  if (parsed)
    for (const auto& [name, ruleSet] : store.rules) {
      fuzz::check(ruleSet.contains("/"), "account without a root entry", name);
      for (const auto& [dir, mask] : ruleSet)
        fuzz::check(dir == "/" || (!dir.empty() && dir != "." && dir != ".." &&
                                   dir.find_first_of("/\\") == std::string::npos),
                    "a key no request can match", dir);
    }

  const std::string top = access::getTopPath(path);
  const std::string mask = store.getAccessMask(account, path);
  const auto ruleSet = store.rules.find(std::string(account));
  if (ruleSet == store.rules.end()) {
    fuzz::check(mask.empty(), "mask without a rule set");
  } else {
    const auto& rules = ruleSet->second;
    const std::string want = rules.contains(top)   ? rules.at(top)
                             : rules.contains("/") ? rules.at("/")
                                                   : "";
    fuzz::check(mask == want, "mask not from the top directory's entry", path);
  }
  (void)store.formatRules(static_cast<int>(account.size() % 40) - 4);
  return 0;
}
