/*
 * Serves the assets of an AssetStore through the http::FileSystem interface. open() turns the
 * requested name into a store key, tries it as a file and then as a directory, and returns an
 * object that owns its own copy of the content or of the listing. Opened objects therefore do not
 * refer back to the store, but the file system itself keeps a pointer to it, so the store must
 * outlive it.
 */
#include "web/asset_fs.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "core/url_text.hpp"

namespace vexo::web {

namespace {

using http::FileInfo;
using http::FsError;
using http::FsErrorKind;

constexpr std::uint32_t kFileMode = 0644;

// "asset/css/a.css" gives "a.css"; a name without a slash is returned whole.
std::string lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The prefix and the name joined as a cleaned slash path, without a leading "/".
std::string joinName(std::string_view prefix, std::string_view name) {
  std::string joined = core::clampedUrlPath("/" + std::string(prefix) + "/" + std::string(name));
  // A lone "/" passes this test and becomes the empty name on the next line, which AssetDir takes
  // as the root of the tree.
  if (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();
  if (joined.starts_with('/')) joined.erase(0, 1);
  return joined;
}

// The asset name doubles as a path relative to the working directory. A failed look-up or an
// all-zero time stamp gives the fallback, and both results are in whole seconds.
http::FileTime diskModTime(const std::string& path,
                           std::chrono::system_clock::time_point fallback) {
  core::FileStatus st;
  if (core::statPath(path, st) != 0 || (st.modified == 0 && st.modifiedNanos == 0))
    return std::chrono::floor<std::chrono::seconds>(fallback);
  return http::FileTime{std::chrono::seconds{st.modified}};
}

class EmbeddedFile final : public http::OpenFile {
 public:
  EmbeddedFile(std::string name, std::string content, http::FileTime modTime)
      : content_(std::move(content)) {
    info_.name = std::move(name);
    // The size is read from the member, because the parameter has already been moved from.
    info_.size = content_.size();
    info_.mode = kFileMode;
    info_.modTime = modTime;
  }

  FileInfo stat() const override { return info_; }

  std::expected<std::vector<FileInfo>, FsError> readDir(int) override {
    return std::unexpected(FsError{FsErrorKind::Other, "not a directory"});
  }

  std::expected<std::size_t, FsError> readAt(std::uint64_t offset, std::span<char> into) override {
    // This test also keeps the subtraction below from wrapping round. With 10 bytes of content,
    // offset 8 and room for 4, the copy is 2 bytes.
    if (offset >= content_.size()) return 0;
    std::size_t n = std::min<std::size_t>(into.size(), content_.size() - offset);
    std::memcpy(into.data(), content_.data() + offset, n);
    return n;
  }

  http::BodyPiece slice(std::uint64_t offset, std::uint64_t length) override {
    // substr() throws when the offset lies past the end, and cuts a too large length by itself.
    if (offset >= content_.size()) return std::string();
    return content_.substr(offset, length);
  }

 private:
  std::string content_;
  FileInfo info_;
};

class EmbeddedDir final : public http::OpenFile {
 public:
  EmbeddedDir(std::string name, std::vector<FileInfo> entries) : entries_(std::move(entries)) {
    info_.name = std::move(name);
    info_.isDir = true;
    info_.mode = kFileMode;
  }

  FileInfo stat() const override { return info_; }

  // Continues where the last call stopped: with 5 entries, readDir(2) gives 2, 2, 1 and then an
  // empty list. A count of zero or less gives all that remain.
  std::expected<std::vector<FileInfo>, FsError> readDir(int count) override {
    std::size_t rest = entries_.size() - next_;
    std::size_t take = count <= 0 ? rest : std::min<std::size_t>(rest, std::size_t(count));
    std::vector<FileInfo> out(entries_.begin() + std::ptrdiff_t(next_),
                              entries_.begin() + std::ptrdiff_t(next_ + take));
    next_ += take;
    return out;
  }

  std::expected<std::size_t, FsError> readAt(std::uint64_t, std::span<char>) override { return 0; }
  http::BodyPiece slice(std::uint64_t, std::uint64_t) override { return std::string(); }

 private:
  FileInfo info_;
  std::vector<FileInfo> entries_;
  std::size_t next_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<http::OpenFile>, FsError> EmbeddedFileSystem::open(
    std::string_view name) const {
  const std::string joined = joinName(prefix_, name);
  if (auto content = store_->Asset(joined))
    return std::make_unique<EmbeddedFile>(lastElement(joined), std::move(*content),
                                          diskModTime(joined, defaultTime_));

  auto children = store_->AssetDir(joined);
  if (!children) {
    // The two kinds of error are told apart by their text alone, so AssetStore::AssetDir must keep
    // the words "not found" in its message.
    if (children.error().find("not found") != std::string::npos)
      return std::unexpected(FsError{FsErrorKind::NotExist, "file does not exist"});
    return std::unexpected(FsError{FsErrorKind::Other, children.error()});
  }
  std::vector<FileInfo> entries;
  for (const auto& child : *children) {
    FileInfo entry;
    entry.name = child;
    // AssetDir succeeds only for a node without an accessor, which is what makes a child a
    // directory. Size and time are not filled in here.
    entry.isDir = store_->AssetDir(joined + "/" + child).has_value();
    entry.mode = kFileMode;
    entries.push_back(std::move(entry));
  }
  return std::make_unique<EmbeddedDir>(lastElement(joined), std::move(entries));
}

std::shared_ptr<const http::FileSystem> assetFS(const AssetStore& store,
                                                std::chrono::system_clock::time_point defaultTime) {
  // The children are sorted by name, so the prefix is the smallest top-level name. An empty store
  // has none to offer, and the process is aborted.
  const auto& children = store.tree().Children;
  if (children.empty()) {
    std::fputs("unreachable\n", stderr);
    std::abort();
  }
  return std::make_shared<const EmbeddedFileSystem>(store, children.begin()->first, defaultTime);
}

std::shared_ptr<const http::FileSystem> assetFS() {
  return assetFS(assetStore(), assetDefaultTime());
}

}  // namespace vexo::web
