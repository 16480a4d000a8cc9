#include "access/authority.hpp"

#include <vector>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace vexo::access {

namespace {

constexpr std::string_view kRootKey = "/";
constexpr std::string_view kGuestLabel = "GUEST";

using core::removeSpaces;
using core::splitText;
using core::trim;

std::string upperCase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The directory key of a DIR field: up to two trailing "\" and then up to two trailing "/"
// dropped, unless it is exactly the root key.
std::string directoryKey(std::string dir) {
  if (dir != kRootKey) {
    for (int i = 0; i < 2 && dir.ends_with('\\'); ++i) dir.pop_back();
    for (int i = 0; i < 2 && dir.ends_with('/'); ++i) dir.pop_back();
  }
  return dir;
}

// Whether a request can ever be judged by the key: it must be the root key or one whole top
// directory name. A separator left inside ("/secret", "docs/sub", "docs\\sub"), ".", ".." or
// nothing at all names no top directory, so such a rule would silently restrict nothing.
bool namesTopDirectory(std::string_view key) {
  if (key == kRootKey) return true;
  return !key.empty() && key != "." && key != ".." &&
         key.find_first_of("/\\") == std::string_view::npos;
}

// Applies one "USER:PWD:MASK[:DIR:MASK...]" part.
bool parseAccountRule(Authority& authority, std::string_view part) {
  const auto fields = splitText(part, ':');
  if (fields.size() < 3 || fields.size() % 2 == 0) return false;

  const std::string name = removeSpaces(fields[0]);
  const std::string password = removeSpaces(fields[1]);
  const bool guest = name.empty() && password.empty();
  if (!guest) {
    if (name.empty() || password.empty() || authority.accounts.contains(name)) return false;
    // Stored before the mask is checked: a later error leaves the account without rules.
    authority.accounts[name] = password;
  }

  const std::string rootMask = removeSpaces(fields[2]);
  if (!checkMask(rootMask)) return false;
  authority.insertRule(name, std::string(kRootKey), rootMask);

  for (std::size_t i = 3; i + 1 < fields.size(); i += 2) {
    if (fields[i].empty()) return false;
    std::string dir(trim(fields[i]));
    if (!namesTopDirectory(directoryKey(dir))) return false;
    authority.insertRule(name, std::move(dir), removeSpaces(fields[i + 1]));
  }
  return true;
}

}  // namespace

Authority::Authority() {
  reset();
}

void Authority::clear() {
  accounts.clear();
  rules.clear();
}

void Authority::reset() {
  clear();
  rules[""] = RuleSet{{std::string(kRootKey), "RW"}};
}

void Authority::insertRule(const std::string& account, std::string dir, std::string mask) {
  mask = upperCase(std::move(mask));
  rules[account][directoryKey(std::move(dir))] = std::move(mask);
}

std::string Authority::getAccessMask(std::string_view account, std::string_view path) const {
  const auto ruleSet = rules.find(std::string(account));
  if (ruleSet == rules.end()) return "";
  const std::string top = getTopPath(path);
  if (auto entry = ruleSet->second.find(top); entry != ruleSet->second.end()) return entry->second;
  if (nameFolding.any() && top != kRootKey) {
    const std::string folded = foldName(top, nameFolding);
    for (const auto& [dir, mask] : ruleSet->second)
      if (dir != kRootKey && foldName(dir, nameFolding) == folded) return mask;
  }
  if (opensSame && top != kRootKey) {
    for (const auto& [dir, mask] : ruleSet->second)
      if (dir != kRootKey && opensSame(top, dir)) return mask;
  }
  if (auto root = ruleSet->second.find(std::string(kRootKey)); root != ruleSet->second.end())
    return root->second;
  return "";
}

AccountCheck Authority::checkAccount(std::string_view name, std::string_view password) const {
  const auto account = accounts.find(std::string(name));
  if (account == accounts.end()) return AccountCheck::UnknownAccount;
  const std::string& stored = account->second;
  if (!core::sameBytes(stored, password)) return AccountCheck::WrongPassword;
  return AccountCheck::Match;
}

std::string Authority::formatRules(int indent) const {
  const int n = indent > 0 ? indent : 0;
  std::string text;
  bool first = true;
  // std::map keeps its keys in ascending byte order, so the guest ("") comes first.
  for (const auto& [account, ruleSet] : rules) {
    if (!first) text += "\n" + std::string(n, ' ') + "\t";
    first = false;
    text += account.empty() ? std::string(kGuestLabel) : account;
    text += ":\n" + std::string(n + 8, ' ') + "\t";

    std::vector<std::string> lines;
    for (const auto& [dir, mask] : ruleSet) {
      const std::string shown = mask.empty() ? "_" : mask;
      if (dir == kRootKey)
        lines.push_back("\"/\": " + shown);
      else
        lines.push_back("\"/" + dir + "\": " + shown);
    }
    text += core::split2Rows(n + 8, lines);
  }
  return text;
}

bool parseAccessRules(Authority& authority, std::string_view text) {
  for (std::string_view part : splitText(trim(text), '|')) {
    if (part.empty()) continue;
    if (!parseAccountRule(authority, part)) return false;
  }
  return true;
}

bool checkMask(std::string_view mask) {
  const std::string upper = upperCase(std::string(mask));
  return upper.empty() || upper == "R" || upper == "W" || upper == "RW";
}

std::string getTopPath(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    if (slash != 0) return std::string(path.substr(0, slash));
    path.remove_prefix(1);
  }
  return std::string(kRootKey);
}

Authority& authority() {
  static Authority instance;
  return instance;
}

}  // namespace vexo::access
