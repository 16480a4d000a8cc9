/*
 * Keeps the embedded assets in two structures built from the same entries: a flat table that finds
 * the accessor of a full name, and a tree that answers directory listings. Both are filled in the
 * AssetStore constructor and only read afterwards. Content comes from calling an accessor, and
 * bindataRead() is the gzip decoder with fixed error texts. The process-wide store and the default
 * time are function-local statics, set on first use, which initAssetTables() brings forward.
 */
#include "web/asset_store.hpp"

#include <zlib.h>

#include <cstdio>

#include "web/asset_data.hpp"

namespace vexo::web {

namespace {

// A name as a double-quoted literal with backslash escapes, so odd bytes stay visible in errors.
// Only for reading: a page's scripts get the stricter escaping of the template engine.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        // Control bytes become four characters, such as \x01. Bytes from 0x80 up pass unchanged,
        // so UTF-8 names stay readable.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string readError(std::string_view name, std::string_view why) {
  return "Read " + quoted(name) + ": " + std::string(why);
}

// The reason text for a zlib failure in the middle of a stream.
std::string inflateFailure(int code, const z_stream& stream) {
  // zlib leaves `msg` null for failures it has no text for.
  std::string_view msg = stream.msg ? stream.msg : "";
  if (code == Z_DATA_ERROR && (msg == "incorrect data check" || msg == "incorrect length check"))
    return "gzip: invalid checksum";
  if (code == Z_DATA_ERROR &&
      (msg == "incorrect header check" || msg == "unknown compression method"))
    return "gzip: invalid header";
  // Must come after the two tests above, which pick out the data errors that have a wording of
  // their own.
  if (code == Z_DATA_ERROR) return "flate: corrupt input";
  if (code == Z_MEM_ERROR) return "out of memory";
  return "unexpected EOF";
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    // Without a further slash the length is a huge number, which substr() cuts to the rest of the
    // text. "a/b" gives "a" and "b"; the empty text gives one empty part.
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string slashed(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

std::chrono::system_clock::time_point fromUnixSeconds(std::int64_t seconds) {
  return std::chrono::system_clock::time_point{std::chrono::seconds{seconds}};
}

std::expected<std::string, std::string> bindataRead(std::span<const unsigned char> data,
                                                    std::string_view name) {
  // The gzip header is checked first, as a reader would when it is opened.
  if (data.empty()) return std::unexpected(readError(name, "EOF"));
  // The fixed part of a gzip header is 10 bytes long.
  if (data.size() < 10) return std::unexpected(readError(name, "unexpected EOF"));
  if (data[0] != 0x1f || data[1] != 0x8b || data[2] != 8)
    return std::unexpected(readError(name, "gzip: invalid header"));

  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its checksum and
  // length.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(readError(name, "out of memory"));
  // zlib's input pointer is not const by default, though inflate() only reads through it.
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());

  std::string out;
  char buffer[16384];
  int code = Z_OK;
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    // The output is taken before the code is looked at, because the call that reports the end of
    // the stream can also deliver its last bytes.
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (code == Z_STREAM_END) {
      // Further members of a multi-member stream continue the content.
      if (stream.avail_in == 0) break;
      // The reset leaves the input position alone, so decoding goes on with the next member.
      // Trailing bytes that are not a gzip member make the whole read fail.
      inflateReset(&stream);
      continue;
    }
    if (code == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended before the stream
    if (code != Z_OK) break;
  }
  // The reason is taken from the stream before inflateEnd() releases it. On failure the part
  // already decoded is dropped.
  std::string failure = code == Z_STREAM_END ? std::string() : inflateFailure(code, stream);
  inflateEnd(&stream);
  if (!failure.empty()) return std::unexpected(readError(name, failure));
  return out;
}

// Names are stored as given while look-ups turn "\" into "/", so entries must be named with "/".
// Walking the parts creates the directories in between on demand, and only the last node gets the
// accessor.
AssetStore::AssetStore(std::span<const AssetEntry> entries) {
  for (const auto& entry : entries) {
    table_.emplace(std::string(entry.name), entry.accessor);
    bintree* node = &tree_;
    for (const auto& part : splitPath(entry.name)) node = &node->Children[part];
    node->Func = entry.accessor;
  }
}

std::expected<std::string, std::string> AssetStore::Asset(std::string_view name) const {
  auto found = table_.find(slashed(name));
  if (found == table_.end()) return std::unexpected("Asset " + std::string(name) + " not found");
  // The accessor runs on each call, so a failure to read shows up here and not when the store is
  // built.
  auto result = found->second();
  if (!result)
    return std::unexpected("Asset " + std::string(name) +
                           " can't read by error: " + result.error());
  return std::move(result->bytes);
}

std::expected<std::vector<std::string>, std::string> AssetStore::AssetDir(
    std::string_view name) const {
  const bintree* node = &tree_;
  // The empty name would split into one empty part and be searched for as a child, so the root is
  // handled apart.
  if (!name.empty()) {
    for (const auto& part : splitPath(slashed(name))) {
      auto child = node->Children.find(part);
      if (child == node->Children.end())
        return std::unexpected("Asset " + std::string(name) + " not found");
      node = &child->second;
    }
  }
  // A file is refused with the same text as an unknown name; EmbeddedFileSystem::open relies on
  // this to tell files from directories.
  if (node->Func) return std::unexpected("Asset " + std::string(name) + " not found");
  std::vector<std::string> names;
  names.reserve(node->Children.size());
  for (const auto& [child, _] : node->Children) names.push_back(child);
  return names;
}

const AssetStore& assetStore() {
  static const AssetStore store(embeddedAssets());
  return store;
}

// Both results are dropped; the calls only matter for setting the statics now. Without them the
// time stamp would be that of the first use.
void initAssetTables() {
  assetDefaultTime();
  assetStore();
}

std::chrono::system_clock::time_point assetDefaultTime() {
  static const std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  return time;
}

std::expected<std::string, std::string> Asset(std::string_view name) {
  return assetStore().Asset(name);
}

std::expected<std::vector<std::string>, std::string> AssetDir(std::string_view name) {
  return assetStore().AssetDir(name);
}

}  // namespace vexo::web
