#pragma once
#include <expected>
#include <string>
#include <vector>

#include "access/address_lists.hpp"
#include "access/authority.hpp"
#include "core/settings.hpp"

namespace vexo::server {

// Lets the INI file's default-section keys path, port, allow and rule overwrite what the command
// line set; an empty name does nothing. The file fails closed: one that does not load, or an
// allow or rule value that does not parse, gives the message that must stop start-up. A path or
// port that cannot be used is left as the command line gave it, with a warning line in the result.
std::expected<std::vector<std::string>, std::string> parseConfigurationFile(
    const std::string& fileName, Settings& settings, access::Authority& authority,
    access::AddressLists& lists);

}  // namespace vexo::server
