#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "access/name_folding.hpp"

namespace vexo::access {

enum class AccountCheck { UnknownAccount, WrongPassword, Match };

// Directory key -> access mask; the key "/" is the root entry, which covers the shared root and
// every top directory without an entry of its own.
using RuleSet = std::map<std::string, std::string>;

// Accounts and their access masks. Filled during start-up and only read while serving.
class Authority {
 public:
  std::map<std::string, std::string> accounts;  // name -> password; never the guest
  std::map<std::string, RuleSet> rules;         // account ("" = guest) -> rule set
  // How the shared directory's file system compares names, found at start-up: a top directory
  // that has no entry of its own under its exact name takes the entry of a name that the file
  // system takes for the same.
  NameFolding nameFolding;
  // Set where spellings of one entry open the same directory, which then tells exactly whether
  // two top-directory names name one entry: the file system's own folding decides, whatever it
  // is. Null elsewhere.
  std::function<bool(std::string_view top, std::string_view ruled)> opensSame;

  // The initial state: no accounts, the guest may read and write everywhere.
  Authority();
  // Empties both tables.
  void clear();
  // clear() followed by the guest's {"/" -> "RW"}.
  void reset();

  // Sets one entry, upper-casing the mask and dropping up to two trailing "\" and then up to
  // two trailing "/" from dir (unless dir is exactly "/").
  void insertRule(const std::string& account, std::string dir, std::string mask);
  // The mask that applies to the account for a path inside the shared directory; "" for none.
  std::string getAccessMask(std::string_view account, std::string_view path) const;
  // Compares the password in constant time for texts of equal length.
  AccountCheck checkAccount(std::string_view name, std::string_view password) const;
  // The rules as several lines for the console banner.
  std::string formatRules(int indent) const;

  // Session tokens (defined with the session code).
  std::string createToken(std::string_view name) const;
  std::string getAccountFromToken(std::string_view token) const;
};

// Adds the rules of a text "USER:PWD:MASK[:DIR:MASK...][|...]" to the store. False at the first
// bad part; what was applied before it stays.
bool parseAccessRules(Authority& authority, std::string_view text);
// True when the mask, upper-cased, is "", "R", "W" or "RW".
bool checkMask(std::string_view mask);
// The first non-empty "/"-separated segment of the path, or "/" when there is none.
std::string getTopPath(std::string_view path);

// The process-wide store.
Authority& authority();

}  // namespace vexo::access
