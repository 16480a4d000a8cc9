#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "http/file_system.hpp"
#include "web/asset_store.hpp"

namespace vexo::web {

// The embedded files as a read-only file system for the file server. Names are looked up under
// `prefix` ("asset"); a file's modification time comes from a file of the same name under the
// working directory when there is one, else `defaultTime`.
class EmbeddedFileSystem final : public http::FileSystem {
 public:
  EmbeddedFileSystem(const AssetStore& store, std::string prefix,
                     std::chrono::system_clock::time_point defaultTime)
      : store_(&store), prefix_(std::move(prefix)), defaultTime_(defaultTime) {}

  std::expected<std::unique_ptr<http::OpenFile>, http::FsError> open(
      std::string_view name) const override;

 private:
  const AssetStore* store_;
  std::string prefix_;
  std::chrono::system_clock::time_point defaultTime_;
};

// The file system over `store`, its prefix being the name of the tree root's first child.
std::shared_ptr<const http::FileSystem> assetFS(const AssetStore& store,
                                                std::chrono::system_clock::time_point defaultTime);
// The file system over the files embedded in the executable.
std::shared_ptr<const http::FileSystem> assetFS();

}  // namespace vexo::web
