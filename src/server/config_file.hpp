#pragma once
#include <string>

#include "access/address_lists.hpp"
#include "access/authority.hpp"
#include "server/settings.hpp"

namespace vexo::server {

// Lets the INI file's default-section keys path, port, allow and rule overwrite what the command
// line set. A file that does not load changes nothing; unusable values are skipped; never prints.
void parseConfigurationFile(const std::string& fileName);
void parseConfigurationFile(const std::string& fileName, Settings& settings,
                            access::Authority& authority, access::AddressLists& lists);

}  // namespace vexo::server
