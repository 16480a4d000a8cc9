#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/exchange.hpp"

// The JSON listing of one directory of the shared tree.
namespace vexo::files {

namespace asio = boost::asio;

// One directory entry as the listing shows it: what it opens, so a symbolic link is described by
// its target (a link that leads nowhere by itself).
struct ListedEntry {
  std::string name;
  bool dir = false;
  std::int64_t size = 0;
  std::time_t modified = 0;
  std::string mask;  // the requester's mask for the entry's top directory
};

// The entries of a directory, without "." and "..", sorted by name in byte order.
std::expected<std::vector<ListedEntry>, std::error_code> readEntries(const std::string& dir);

// Appends the contents of a JSON string: '"', '\' and control characters escaped, valid UTF-8 as
// it stands, and each byte that is not part of valid UTF-8 as U+FFFD, so the text is always JSON.
void appendJsonString(std::string& out, std::string_view text);

// The listing's exact text; entries with an empty mask are left out.
std::string listingJson(std::string_view currentMask, std::string_view guestMask,
                        const std::vector<ListedEntry>& entries);

// The Set-Cookie value remembering the listed directory for 60 calendar days of local time.
std::string dirCookie(std::string_view filepath, std::time_t now);

// GET /do with dowhat=list: the listing as JSON and the cookie "dir", or 400 "invalid parameter".
asio::awaitable<void> listfile(http::Exchange& ex);

}  // namespace vexo::files
