/*
 * Wraps a file system so that hidden names can be neither opened nor listed. Opening checks the
 * path first, then wraps what the inner file system returned, so that reading a directory through
 * it filters the entries. Status, reads and slices pass unchanged to the inner file.
 */
#include "files/shared_files.hpp"

#include <algorithm>
#include <utility>

#include "core/hidden_names.hpp"

namespace vexo::files {

namespace {

class WithoutHiddenFile final : public http::OpenFile {
 public:
  explicit WithoutHiddenFile(std::unique_ptr<http::OpenFile> inner) : inner_(std::move(inner)) {}

  http::FileInfo stat() const override { return inner_->stat(); }

  std::expected<std::vector<http::FileInfo>, http::FsError> readDir(int count) override {
    // A page of `count` entries may lose some here: read on until it has them or the end.
    std::vector<http::FileInfo> kept;
    for (;;) {
      // Asks only for what is still missing, so no entry is read past the page and lost: with
      // `count` 10 and 2 of the first 10 hidden, the next read asks for 2.
      int want = count <= 0 ? count : count - static_cast<int>(kept.size());
      auto entries = inner_->readDir(want);
      if (!entries) return entries;
      // A short page is not the end, only an empty one is; a `count` of zero or less is passed on
      // as it is and read once.
      bool atEnd = entries->empty() || count <= 0;
      for (auto& entry : *entries)
        if (!core::isHiddenName(entry.name)) kept.push_back(std::move(entry));
      if (atEnd || static_cast<int>(kept.size()) >= count) return kept;
    }
  }

  std::expected<std::size_t, http::FsError> readAt(std::uint64_t offset,
                                                   std::span<char> into) override {
    return inner_->readAt(offset, into);
  }

  http::BodyPiece slice(std::uint64_t offset, std::uint64_t length) override {
    return inner_->slice(offset, length);
  }

 private:
  std::unique_ptr<http::OpenFile> inner_;
};

class WithoutHiddenNames final : public http::FileSystem {
 public:
  explicit WithoutHiddenNames(std::shared_ptr<const http::FileSystem> inner)
      : inner_(std::move(inner)) {}

  std::expected<std::unique_ptr<http::OpenFile>, http::FsError> open(
      std::string_view name) const override {
    // Refused before the inner file system is asked, whether or not the entry exists.
    if (core::hasHiddenSegment(name))
      return std::unexpected(http::FsError{http::FsErrorKind::NotExist, "no such file"});
    auto opened = inner_->open(name);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<WithoutHiddenFile>(std::move(*opened));
  }

 private:
  std::shared_ptr<const http::FileSystem> inner_;
};

}  // namespace

std::shared_ptr<const http::FileSystem> withoutHiddenNames(
    std::shared_ptr<const http::FileSystem> inner) {
  return std::make_shared<const WithoutHiddenNames>(std::move(inner));
}

}  // namespace vexo::files
