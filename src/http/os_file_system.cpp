#include "http/os_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "http/open_file_cache.hpp"

namespace vexo::http {

namespace {

FsError errorFromErrno(int error) {
  FsErrorKind kind = FsErrorKind::Other;
  // A name longer than the file system allows cannot exist there.
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG)
    kind = FsErrorKind::NotExist;
  else if (error == EACCES || error == EPERM)
    kind = FsErrorKind::Permission;
  return {kind, std::strerror(error)};
}

FileInfo infoFromStat(std::string name, const core::FileStatus& st) {
  FileInfo info;
  info.name = std::move(name);
  info.isDir = st.isDirectory();
  info.size = st.size;
  info.mode = st.mode;
  struct timespec modified {};
  modified.tv_sec = static_cast<decltype(modified.tv_sec)>(st.modified);
  modified.tv_nsec = static_cast<decltype(modified.tv_nsec)>(st.modifiedNanos);
  info.modTime = fileTime(modified);
  return info;
}

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

class OsFile final : public OpenFile {
 public:
  OsFile(std::shared_ptr<const core::UniqueFd> fd, FileInfo info,
         std::shared_ptr<const std::string> content = nullptr)
      : fd_(std::move(fd)), info_(std::move(info)), content_(std::move(content)) {}

  FileInfo stat() const override { return info_; }

  std::expected<std::vector<FileInfo>, FsError> readDir(int count) override {
    if (!info_.isDir) return std::unexpected(errorFromErrno(ENOTDIR));
    if (!names_) {
      auto names = core::directoryNames(fd_->get());
      if (!names) return std::unexpected(errorFromErrno(names.error().value()));
      names_ = std::move(*names);
    }
    std::vector<FileInfo> entries;
    while (next_ < names_->size() && (count <= 0 || int(entries.size()) < count)) {
      const std::string& name = (*names_)[next_++];
      // What reading the entry opens: a linked folder is listed as a folder, so that clients
      // that walk the list (wget -r, rclone) enter it.
      core::FileStatus st;
      if (int error = core::statOpened(fd_->get(), name, st); error != 0) {
        if (error == ENOENT) continue;  // removed since it was listed
        return std::unexpected(errorFromErrno(error));
      }
      entries.push_back(infoFromStat(name, st));
    }
    return entries;
  }

  std::expected<std::size_t, FsError> readAt(std::uint64_t offset, std::span<char> into) override {
    if (content_) {
      if (offset >= content_->size()) return 0;
      std::size_t n = std::min<std::size_t>(into.size(), content_->size() - offset);
      std::memcpy(into.data(), content_->data() + offset, n);
      return n;
    }
    auto got = core::readAt(fd_->get(), into, offset);
    if (!got) return std::unexpected(errorFromErrno(got.error().value()));
    return *got;
  }

  BodyPiece slice(std::uint64_t offset, std::uint64_t length) override {
    // Kept bytes go out from memory; the caller asks only for what the status promised.
    if (content_ && offset <= content_->size() && length <= content_->size() - offset)
      return SharedBytes{content_, static_cast<std::size_t>(offset), static_cast<std::size_t>(length)};
    return FileSlice{fd_, offset, length};
  }

 private:
  std::shared_ptr<const core::UniqueFd> fd_;
  FileInfo info_;
  std::shared_ptr<const std::string> content_;  // the whole file, when kept in memory
  std::optional<std::vector<std::string>> names_;  // read at the first call
  std::size_t next_ = 0;
};

// Reads a small settled file whole and keeps its bytes in the cache entry for `path`; null when
// the file may not be kept or cannot be read whole.
std::shared_ptr<const std::string> keptContent(OpenFileCache& cache, std::string_view path,
                                               const core::UniqueFd& fd,
                                               const core::FileStatus& st) {
  if (OpenFileCache::capacity() == 0) return nullptr;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (!OpenFileCache::mayKeepContent(st, now)) return nullptr;
  auto size = static_cast<std::size_t>(st.size);
  std::string bytes;
  bool whole = false;
  bytes.resize_and_overwrite(size, [&](char* data, std::size_t length) {
    auto got = core::readAt(fd.get(), {data, length}, 0);
    whole = got && *got == length;
    return whole ? length : 0;
  });
  if (!whole) return nullptr;
  auto content = std::make_shared<const std::string>(std::move(bytes));
  cache.keepContent(path, st, content);
  return content;
}

}  // namespace

FileTime fileTime(const struct timespec& ts) {
  // tv_nsec lies in [0, 1e9), so tv_sec is already the floor, also before 1970.
  return FileTime{std::chrono::seconds{ts.tv_sec}};
}

OsFileSystem::OsFileSystem(std::string root) : root_(std::move(root)) {
  base_ = root_.empty() ? std::string(".") : root_;
  while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
}

std::expected<std::unique_ptr<OpenFile>, FsError> OsFileSystem::open(std::string_view name) const {
  // Clamped again here so that no caller can climb above the root by mistake; a clean path (the
  // usual case) is taken as it stands.
  std::string path;
  if (name.size() > 1 && !name.ends_with('/') && core::isClampedUrlPath(name)) {
    path.reserve(base_.size() + name.size());
    path = base_;
    path.append(base_.ends_with('/') ? name.substr(1) : name);
  } else {
    path = core::joinSegments(base_, core::clampedSegments(name));
  }
  // The kernel stops reading a path at a NUL byte: it would name another file than this one.
  if (path.find('\0') != std::string::npos) return std::unexpected(errorFromErrno(EINVAL));

  auto& cache = OpenFileCache::local();
  if (auto held = cache.find(path)) {
    if (!held->content) held->content = keptContent(cache, path, *held->fd, held->st);
    return std::make_unique<OsFile>(std::move(held->fd), infoFromStat(lastElement(path), held->st),
                                    std::move(held->content));
  }

  // O_NONBLOCK only matters for special files: a FIFO in the share must not hang the handler.
  auto fd = core::openAt(core::kCurrentDir, path, core::open_flags::kNonBlock);
  if (!fd) return std::unexpected(errorFromErrno(fd.error().value()));
  core::FileStatus st;
  if (int error = core::statFd(fd->get(), st); error != 0)
    return std::unexpected(errorFromErrno(error));
  auto shared = std::make_shared<const core::UniqueFd>(std::move(*fd));
  cache.store(path, shared, st);
  auto content = keptContent(cache, path, *shared, st);
  return std::make_unique<OsFile>(std::move(shared), infoFromStat(lastElement(path), st),
                                  std::move(content));
}

}  // namespace vexo::http
