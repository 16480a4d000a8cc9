/*
 * Turns file names into media types and judges whether a media type can carry script. An extension
 * cut from a path can be passed to the type lookup, which searches a sorted compile-time table by
 * halves and returns an empty view when nothing matches. The script check is separate: it takes a
 * whole content type, parameters included, and never consults the table. The only shared data is
 * constant, so calls need no order or locking.
 */
#include "http/mime_types.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace vexo::http {

namespace {

// Sorted by extension for a binary search; text types carry their charset so browsers
// never have to guess it.
using Entry = std::pair<std::string_view, std::string_view>;
// Keys keep their dot and must be lower case, since the fallback lookup lower-cases what it
// searches for.
constexpr Entry kTypes[] = {
    {".3gp", "video/3gpp"},
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".apk", "application/vnd.android.package-archive"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".epub", "application/epub+zip"},
    {".exe", "application/vnd.microsoft.portable-executable"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".iso", "application/x-iso9660-image"},
    {".jar", "application/java-archive"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".zip", "application/zip"},
};
// Pairs compare by extension first, so an entry added out of order stops the build instead of
// making the binary search miss.
static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes)));

std::string_view find(std::string_view extension) {
  const auto* it =
      std::lower_bound(std::begin(kTypes), std::end(kTypes), extension,
                       [](const Entry& entry, std::string_view key) { return entry.first < key; });
  // The search yields the first key not less than the one sought: ".jp" lands on ".jpeg" and is
  // refused here, while ".zzz" lands on the end, which must not be read.
  if (it != std::end(kTypes) && it->first == extension) return it->second;
  return {};
}

}  // namespace

// Scans backwards, so "a/b.tar.gz" gives ".gz", "v1.2/readme" gives nothing and "name." gives just
// ".". The result points into the caller's text and lasts no longer than it.
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

// Parameters and outer blanks are cut off first, so "Text/HTML ; charset=utf-8" is compared as
// "Text/HTML".
bool isScriptableType(std::string_view contentType) {
  // Asked of every answer: compared in place, without a lower-cased copy.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  auto is = [&](std::string_view name) { return core::equalsIgnoringCase(type, name); };
  auto endsWith = [&](std::string_view tail) {
    // The length test comes first because the subtraction below would wrap for a type shorter than
    // the tail.
    return type.size() >= tail.size() &&
           core::equalsIgnoringCase(type.substr(type.size() - tail.size()), tail);
  };
  auto startsWith = [&](std::string_view head) {
    return type.size() >= head.size() && core::equalsIgnoringCase(type.substr(0, head.size()), head);
  };
  // Empty here also covers a value with parameters alone, such as "; charset=utf-8".
  // "image/svg+xml" matches by its tail, "application/json" by nothing.
  return type.empty() || is("text/html") || is("application/xhtml+xml") || is("text/xml") ||
         is("application/xml") || endsWith("+xml") || startsWith("multipart/");
}

std::string_view mimeTypeByExtension(std::string_view extension) {
  if (extension.empty()) return {};
  // Names already in lower case end here without a copy; ".HTML" misses and goes on to the
  // lower-cased search. Either result views a literal in the table, so it outlives the key.
  if (auto type = find(extension); !type.empty()) return type;
  return find(core::lowerAscii(extension));
}

}  // namespace vexo::http
