#include "files/upload.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "access/json_error.hpp"
#include "core/hidden_names.hpp"
#include "core/platform_names.hpp"
#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "core/settings.hpp"
#include "core/unique_fd.hpp"
#include "files/link_refusal.hpp"
#include "files/log_line.hpp"
#include "files/new_entry.hpp"
#include "files/share_dir.hpp"
#include "files/stale_uploads.hpp"
#include "http/blocking_work.hpp"

namespace vexo::files {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kCopyBuffer = 10240;  // one buffer per request, reused for every piece

namespace of = core::open_flags;
using core::Done;
using core::failure;
using core::lastError;

// Moves `from` to `to` in `dir` without ever replacing an entry.
Done renameNoReplace(int dir, const std::string& from, const std::string& to) {
  auto renamed = core::renameNoReplaceAt(dir, from, dir, to);
  if (renamed || renamed.error() == std::errc::file_exists) return renamed;
  // No such rename here (FUSE file systems, some kernels): a hard link never replaces either.
  auto linked = core::linkAt(dir, from, dir, to);
  if (linked) {
    (void)core::removeAt(dir, from, false);
    return {};
  }
  if (linked.error() == std::errc::file_exists) return linked;
  // FAT and exFAT have neither: look, then rename, with no other upload of this process between
  // the two, so that of uploads racing for one name exactly one wins. The lock is held for a
  // look and a rename only; one for all names, since the file system decides which spellings
  // are one name.
  static std::mutex lookThenRename;
  std::lock_guard lock(lookThenRename);
  core::FileStatus info;
  if (core::statAt(dir, to, info, false) != ENOENT) return failure(EEXIST);
  return core::renameAt(dir, from, dir, to);
}

// The link errors of file systems that cannot give an unnamed file a name.
bool cannotLink(const Done& linked) {
  if (linked) return false;
  int error = linked.error().value();
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK ||
         error == EINVAL;
}

// Removes a temporary name in the receiving directory unless it was handed on.
struct TemporaryName {
  int dir = -1;
  std::string name;
  std::optional<LiveUpload> live;  // not stale while this process writes it
  TemporaryName() = default;
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!name.empty()) (void)core::removeAt(dir, name, false);
  }
};

// A new hidden file in `dir`, for file systems without unnamed files.
std::expected<core::UniqueFd, std::error_code> createHidden(int dir, TemporaryName& hidden) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".vexo-upload-";
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    auto fd = core::openAt(dir, name, of::kWriteOnly | of::kCreate | of::kExclusive | of::kNoFollow,
                           0644);
    if (fd) {
      hidden.dir = dir;
      hidden.live.emplace(dir, name);
      hidden.name = std::move(name);
      return fd;
    }
    if (fd.error() != std::errc::file_exists) return fd;
  }
  return failure(EEXIST);
}

Done copyInto(const http::FormFile& file, int out) {
  char buffer[kCopyBuffer];
  for (std::uint64_t offset = 0;;) {
    auto got = file.readAt(offset, buffer);
    if (!got) return failure(got.error().value());
    if (*got == 0) return {};
    if (auto written = core::writeAll(out, {buffer, *got}); !written) return written;
    offset += *got;
  }
}

PlaceResult outcomeOf(const Done& placed) {
  if (placed) return {};
  if (placed.error() == std::errc::file_exists) return {Placement::NameTaken, {}};
  return {Placement::WriteFailed, placed.error()};
}

PlaceResult copyIntoPlace(const http::FormFile& file, int dir, const std::string& name) {
  // Not core::openUnnamedFile: this file is meant to get a name, so it takes the mode of a stored
  // file, and its fallback is a hidden name beside the target rather than a vanished one.
  auto unnamed = core::openUnnamedAt(dir, false, 0644);
  if (unnamed) {
    if (auto copied = copyInto(file, unnamed->get()); !copied)
      return {Placement::WriteFailed, copied.error()};
    auto linked = core::linkUnnamed(unnamed->get(), dir, name);
    if (!cannotLink(linked)) return outcomeOf(linked);
  } else if (unnamed.error() != std::errc::operation_not_supported &&
             unnamed.error() != std::errc::is_a_directory &&
             unnamed.error() != std::errc::invalid_argument) {
    return {Placement::OpenFailed, unnamed.error()};
  }
  // No unnamed files here (Windows has none), or no way to name one: a hidden name beside the
  // target, renamed at the end, so the name never shows a partial file.
  TemporaryName hidden;
  auto created = createHidden(dir, hidden);
  if (!created) return {Placement::OpenFailed, created.error()};
  core::UniqueFd out = std::move(*created);
  if (auto copied = copyInto(file, out.get()); !copied)
    return {Placement::WriteFailed, copied.error()};
  if (::close(out.release()) != 0) return {Placement::WriteFailed, lastError()};
  auto renamed = renameNoReplace(dir, hidden.name, name);
  if (renamed) hidden.name.clear();
  return outcomeOf(renamed);
}

// One file part of an upload request and where it goes.
struct Upload {
  const http::FormFile* file;
  std::string name;    // the stored name
  std::string target;  // the full path, for the log lines
};

// Stores the parts in `folder`; the index of the part that failed (uploads.size() when none did)
// and how it failed. Every part is checked before any is stored, so that a name taken
// beforehand, or twice in one request, stores nothing. A failure that only placing finds (the
// name taken meanwhile, a failed write) leaves the parts before it stored.
std::pair<std::size_t, PlaceResult> placeAll(const Segments& folder,
                                             const std::vector<Upload>& uploads) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const Upload& part = uploads[i];
    // "." and ".." name directories that exist.
    if (!isPlainName(part.name) || !names.insert(part.name).second || nameTaken(part.target))
      return {i, {Placement::NameTaken, {}}};
    if (part.file->lost)
      return {i, {Placement::WriteFailed, {part.file->lost.value(), std::generic_category()}}};
  }
  // The receiving directory is resolved beneath the shared directory, never through a link.
  auto dir = withShareDir(settings().sharedDir,
                          [&](const ShareDir& share) { return share.openDir(folder); });
  if (!dir) return {0, {Placement::OpenFailed, dir.error()}};
  removeStaleUploads(dir->get());
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    PlaceResult placed = placeFile(*uploads[i].file, dir->get(), uploads[i].name);
    if (placed.outcome != Placement::Stored) return {i, placed};
  }
  return {uploads.size(), {}};
}

}  // namespace

std::expected<void, std::error_code> renameWithoutReplacing(int dir, const std::string& from,
                                                            const std::string& to) {
  return renameNoReplace(dir, from, to);
}

std::string storedName(std::string_view fileName) {
  std::size_t cut = fileName.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? fileName : fileName.substr(cut + 1));
}

PlaceResult placeFile(const http::FormFile& file, int dir, const std::string& name) {
  if (file.spilled && file.linkable) {
    // The form reader already wrote the content once into an unnamed file: name it in place.
    int fd = file.spilled->get();
    core::setMode(fd, 0644 & ~creationMask());
    auto linked = core::linkUnnamed(fd, dir, name);
    if (linked) return {};
    if (linked.error() == std::errc::file_exists) return {Placement::NameTaken, {}};
    // Another file system, or no way to link here: one copy.
  }
  return copyIntoPlace(file, dir, name);
}

struct HiddenUpload::State {
  core::UniqueFd dir;
  TemporaryName hidden;
  core::UniqueFd file;
};

HiddenUpload::HiddenUpload(std::unique_ptr<State> state) : state_(std::move(state)) {}
HiddenUpload::HiddenUpload(HiddenUpload&&) noexcept = default;
HiddenUpload::~HiddenUpload() = default;

std::expected<HiddenUpload, std::error_code> HiddenUpload::create(core::UniqueFd dir) {
  auto state = std::make_unique<State>();
  state->dir = std::move(dir);
  removeStaleUploads(state->dir.get());
  auto created = createHidden(state->dir.get(), state->hidden);
  if (!created) return std::unexpected(created.error());
  state->file = std::move(*created);
  return HiddenUpload(std::move(state));
}

int HiddenUpload::fd() const {
  return state_->file.get();
}

std::expected<void, std::error_code> HiddenUpload::replace(const std::string& name) {
  if (::close(state_->file.release()) != 0) return std::unexpected(lastError());
  if (auto renamed =
          core::renameAt(state_->dir.get(), state_->hidden.name, state_->dir.get(), name);
      !renamed)
    return renamed;
  state_->hidden.name.clear();
  return {};
}

asio::awaitable<void> upload(http::Exchange& ex) {
  auto& res = ex.response();
  auto form = co_await http::readForm(ex, http::fileFormOptions(settings().sharedDir, ex.limits()));
  auto folder = core::containedSegments(core::decodeOnce(form->value("folder")));
  // Every file part "file" is stored (a client may send several in one request), each under the
  // same rules; the answer is 201 only when all of them are.
  std::vector<Upload> uploads;
  for (const auto& file : form->files())
    if (file.fieldName == "file") uploads.push_back({&file, storedName(file.fileName), {}});
  bool named = !uploads.empty();
  for (const auto& part : uploads)
    named = named && !part.name.empty() && part.name.find('\0') == std::string::npos &&
            !core::isHiddenName(part.name) && core::isNativeName(part.name);
  // Hidden names belong to the server: never stored under, nor into, through a request.
  if (!folder || !named || core::hasHiddenSegment(*folder)) {
    access::stock::invalidParameter(res);
    co_return;
  }
  const std::string receiving = core::joinSegments(settings().sharedDir, *folder);
  for (auto& part : uploads) {
    part.target = core::joinSegments(receiving, Segments{part.name});
    Segments names = *folder;
    names.push_back(part.name);
    if (!fitsFileSystem(names, part.target)) {
      access::stock::invalidParameter(res);
      co_return;
    }
  }

  // Examined and placed off the threads that serve sockets: a large file is copied once more
  // where it cannot be linked into place.
  const std::string client(ex.clientAddress());
  auto [failed, placed] =
      co_await http::runBlocking(client, [&] { return placeAll(*folder, uploads); });
  if (failed == uploads.size()) {
    res.status = bhttp::status::created;
    co_return;
  }
  const std::string& target = uploads[failed].target;
  switch (placed.outcome) {
    case Placement::Stored:
      break;
    case Placement::NameTaken:
      writeLog(" it's exist: " + target);
      access::stock::invalidParameter(res);
      break;
    case Placement::OpenFailed:
      if (refuseThroughLink(res, placed.error, target)) break;
      writeLog("openFile(" + target + ") fail: " + placed.error.message());
      access::stock::internalError(res);
      break;
    case Placement::WriteFailed:
      writeLog("Write to " + target + " fail: " + placed.error.message());
      access::stock::internalError(res);
      break;
  }
}

}  // namespace vexo::files
