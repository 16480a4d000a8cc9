#include "files/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "access/authority.hpp"
#include "access/json_error.hpp"
#include "access/request_account.hpp"
#include "access/session_cookies.hpp"
#include "core/hidden_names.hpp"
#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"
#include "core/url_text.hpp"
#include "files/log_line.hpp"
#include "files/new_entry.hpp"
#include "http/blocking_work.hpp"
#include "http/form_reader.hpp"
#include "http/http_date.hpp"

namespace vexo::files {

namespace {

namespace bhttp = boost::beast::http;

constexpr int kDirCookieDays = 60;

// Formats modification times; a directory's entries mostly share a few minutes, so the last
// minute's text is reused while the time stays inside it.
class MinuteFormatter {
 public:
  std::string_view format(std::time_t moment) {
    if (moment < from_ || moment >= to_) {
      text_ = minuteStamp(moment);
      std::tm local{};
      localtime_r(&moment, &local);
      // Offsets change only on whole minutes, so the rest of this local minute reads the same.
      from_ = moment - local.tm_sec;
      to_ = from_ + 60;
    }
    return text_;
  }

 private:
  std::time_t from_ = 1, to_ = 0;
  std::string text_;
};

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8Length(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = at(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return length;
}

void appendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::expected<std::vector<ListedEntry>, std::error_code> readEntries(const std::string& dir) {
  auto path = core::kernelPath(dir);
  if (!path) return std::unexpected(path.error());
  core::UniqueFd dirFd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return std::unexpected(core::lastError());
  auto names = core::directoryNames(dirFd.get());
  if (!names) return std::unexpected(names.error());
  std::vector<ListedEntry> entries;
  entries.reserve(names->size());
  for (auto& name : *names) {
    if (core::isHiddenName(name)) continue;  // the server's own files
    struct stat info {};
    if (::fstatat(dirFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we read
      return std::unexpected(core::lastError());
    }
    entries.push_back(ListedEntry{std::move(name),
                                  S_ISDIR(info.st_mode),
                                  static_cast<std::int64_t>(info.st_size),
                                  info.st_mtime,
                                  {}});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

// Not the template's script escaping: a listing is JSON read by a parser, never script source, so
// '<' and '&' stay as they are and bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x80) {
      if (byte == '"' || byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte < 0x20) {
      switch (byte) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
      }
      ++i;
    } else if (std::size_t length = utf8Length(text.substr(i)); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

std::string listingJson(std::string_view currentMask, std::string_view guestMask,
                        const std::vector<ListedEntry>& entries) {
  std::string guest;
  appendJsonString(guest, guestMask);
  std::string out = "{\"currentMask\":\"";
  out.reserve(64 + entries.size() * (130 + guest.size()));
  appendJsonString(out, currentMask);
  out += "\",\"files\":[";
  MinuteFormatter minutes;
  for (const auto& entry : entries) {
    if (entry.mask.empty()) continue;
    out += "{\"name\":\"";
    appendJsonString(out, entry.name);
    out += entry.dir ? "\", \"dir\":true, \"size\":" : "\", \"dir\":false, \"size\":";
    appendNumber(out, entry.size);
    out += ", \"modified\":\"";
    out += minutes.format(entry.modified);
    out += "\", \"icon\":\"\", \"mask\":\"";
    appendJsonString(out, entry.mask);
    out += "\",\"guestMask\":\"";
    out += guest;
    out += "\"},";
  }
  if (out.back() == ',') out.pop_back();
  out += "]}";
  return out;
}

std::string dirCookie(std::string_view filepath, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mday += kDirCookieDays;
  local.tm_isdst = -1;  // the clock of that day, whatever its daylight-saving state
  std::time_t expires = std::mktime(&local);
  std::string cookie = "dir=";
  cookie += core::queryEscape(filepath);
  cookie += "; Path=/; Expires=";
  cookie += http::httpDateGmt(expires);
  cookie += "; HttpOnly";
  return cookie;
}

asio::awaitable<void> listfile(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = http::queryOnlyForm(ex);
  std::string dowhat = form->value("dowhat");
  std::string filepath = form->value("filepath");
  auto segments = core::containedSegments(filepath);
  if (!segments || dowhat != "list") {
    access::responseError(res, bhttp::status::bad_request, "invalid parameter");
    co_return;
  }
  // The filter has already refused an invalid token; one that lapsed since lists as the guest.
  const std::string account = access::requestAccount(ex).value_or("");
  // A large directory takes a while to read and to write out: not on the thread that serves
  // sockets.
  auto body = co_await http::runBlocking([&]() -> std::optional<std::string> {
    auto entries = readEntries(core::joinSegments(settings().sharedDir, *segments));
    if (!entries) return std::nullopt;
    const auto& store = access::authority();
    std::string listed = core::joinSegments("/", *segments);
    std::string currentMask = store.getAccessMask(account, listed);
    std::string guestMask = store.getAccessMask("", listed);
    // Below the root every entry shares the listed path's top directory; at the root each entry
    // is its own top directory.
    for (auto& entry : *entries)
      entry.mask = segments->empty() ? store.getAccessMask(account, "/" + entry.name) : currentMask;
    return listingJson(currentMask, guestMask, *entries);
  });
  if (!body) {
    access::responseError(res, bhttp::status::bad_request, "invalid parameter");
    co_return;
  }

  res.status = bhttp::status::ok;
  res.add("Set-Cookie", dirCookie(filepath, std::time(nullptr)));
  res.set(bhttp::field::content_type, "application/json");
  res.setBody(std::move(*body));
}

}  // namespace vexo::files
