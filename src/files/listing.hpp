#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/unique_fd.hpp"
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

// A directory read for listing: its names first, sorted in byte order, then its entries
// examined a piece at a time, so that a large directory is never held whole.
class DirectoryReader {
 public:
  // Reads the names of `dir`, without "." and "..".
  static std::expected<DirectoryReader, std::error_code> open(const std::string& dir);
  // The next entries in order, at most `count`; those removed since their names were read are
  // left out.
  std::expected<std::vector<ListedEntry>, std::error_code> next(std::size_t count);
  bool done() const { return next_ == names_.size(); }

 private:
  core::UniqueFd dirFd_;
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

// The entries of a directory, without "." and "..", sorted by name in byte order.
std::expected<std::vector<ListedEntry>, std::error_code> readEntries(const std::string& dir);

// Appends the contents of a JSON string: '"', '\' and control characters escaped, valid UTF-8 as
// it stands, and each byte that is not part of valid UTF-8 as U+FFFD, so the text is always JSON.
void appendJsonString(std::string& out, std::string_view text);

// Formats modification times as the listing shows them; a directory's entries mostly share a
// few minutes, so the last minute's text is reused while the time stays inside it.
class MinuteFormatter {
 public:
  std::string_view format(std::time_t moment);

 private:
  std::time_t from_ = 1, to_ = 0;
  std::string text_;
};

// The listing's exact text, written in pieces: the head, the entries (those with an empty mask
// left out), the end.
class ListingText {
 public:
  ListingText(std::string_view currentMask, std::string_view guestMask);
  void appendHead(std::string& out) const;
  void appendEntries(std::string& out, const std::vector<ListedEntry>& entries);
  static void appendEnd(std::string& out) { out += "]}"; }

 private:
  std::string currentMask_;
  std::string guest_;  // the guest mask, escaped
  bool first_ = true;
  MinuteFormatter minutes_;
};

// The listing's exact text whole; entries with an empty mask are left out.
std::string listingJson(std::string_view currentMask, std::string_view guestMask,
                        const std::vector<ListedEntry>& entries);

// The Set-Cookie value remembering the listed directory for 60 calendar days of local time.
std::string dirCookie(std::string_view filepath, std::time_t now);

// GET /do with dowhat=list: the listing as JSON and the cookie "dir", or 400 "invalid parameter".
asio::awaitable<void> listfile(http::Exchange& ex);

}  // namespace vexo::files
