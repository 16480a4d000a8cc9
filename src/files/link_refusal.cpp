#include "files/link_refusal.hpp"

#include <string>

#include "access/json_error.hpp"
#include "files/log_line.hpp"
#include "files/share_dir.hpp"

namespace vexo::files {

bool refuseThroughLink(http::Response& res, const std::error_code& error, std::string_view target) {
  if (!isThroughLink(error)) return false;
  // The owner's links are followed for reading only: a link may point anywhere, while the rules
  // judge a path by its first segment. Refused as a matter of rights, not as a failure.
  writeLog("write through a symbolic link refused: " + std::string(target));
  access::stock::noPrivilege(res);
  return true;
}

}  // namespace vexo::files
