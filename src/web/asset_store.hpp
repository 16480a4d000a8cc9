#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexo::web {

// File information of one embedded file, as the build recorded it.
struct bindataFileInfo {
  std::string name;  // full asset name, such as "asset/index.html"
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  std::chrono::system_clock::time_point modTime{};

  bool isDir() const { return false; }
};

// One embedded file, decompressed anew for every access.
struct asset {
  std::string bytes;
  bindataFileInfo info;
};

using AssetAccessor = std::expected<asset, std::string> (*)();

struct AssetEntry {
  std::string_view name;
  AssetAccessor accessor;
};

// One node of the asset directory tree: a leaf (an asset) has an accessor and no children.
struct bintree {
  AssetAccessor Func = nullptr;
  std::map<std::string, bintree, std::less<>> Children;
};

std::chrono::system_clock::time_point fromUnixSeconds(std::int64_t seconds);

// Decompresses one gzip stream; `name` only appears in error texts ("Read %q: %v").
std::expected<std::string, std::string> bindataRead(std::span<const unsigned char> data,
                                                    std::string_view name);

// A set of named assets with its directory tree. The process has one, made of the files the
// build embedded; tests make their own.
class AssetStore {
 public:
  explicit AssetStore(std::span<const AssetEntry> entries);

  // The content of one asset; "\" in the name counts as "/".
  std::expected<std::string, std::string> Asset(std::string_view name) const;
  // The child names of one directory of the tree ("" is the root), in no fixed order.
  std::expected<std::vector<std::string>, std::string> AssetDir(std::string_view name) const;

  const std::unordered_map<std::string, AssetAccessor>& nameTable() const { return table_; }
  const bintree& tree() const { return tree_; }

 private:
  std::unordered_map<std::string, AssetAccessor> table_;
  bintree tree_;
};

// The tables of the embedded files, built once; called at start-up so that the default time
// stamp of the embedded file system is the process's start.
const AssetStore& assetStore();
void initAssetTables();
// When the tables were built: the modification time of embedded files that have no copy on disk.
std::chrono::system_clock::time_point assetDefaultTime();

std::expected<std::string, std::string> Asset(std::string_view name);
std::expected<std::vector<std::string>, std::string> AssetDir(std::string_view name);

}  // namespace vexo::web
