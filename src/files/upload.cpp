#include "files/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files/log_line.hpp"
#include "files/target_path.hpp"
#include "http/response_error.hpp"
#include "http/unique_fd.hpp"
#include "server/settings.hpp"

namespace vexo::files {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kCopyBuffer = 10240;  // one buffer per request, reused for every piece

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Gives an unnamed (O_TMPFILE) file the name `target`; 0 or the errno. link never replaces.
int linkUnnamed(int fd, const std::string& target) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int first = errno;
  if (first == EEXIST || first == EXDEV) return first;
  // Without /proc, AT_EMPTY_PATH does the same for a caller with the right to use it.
  if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == EEXIST ? EEXIST : first;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Removes a temporary name unless it was handed on.
struct TemporaryName {
  std::string path;
  ~TemporaryName() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

PlaceResult copyIntoPlace(const http::FormFile& file, const std::string& target) {
  std::string dir = target.substr(0, target.rfind('/'));
  if (dir.empty()) dir = "/";
  const mode_t mode = 0644 & ~creationMask();

  UniqueFd out(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  TemporaryName hidden;
  if (!out && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No O_TMPFILE on this file system: a hidden name beside the target, linked at the end.
    std::string path = dir + "/.vexo-upload-XXXXXX";
    out.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (out) {
      hidden.path = std::move(path);
      ::fchmod(out.get(), mode);
    }
  }
  if (!out) return {Placement::OpenFailed, lastError()};

  char buffer[kCopyBuffer];
  for (std::uint64_t offset = 0;;) {
    auto got = file.readAt(offset, buffer);
    if (!got)
      return {Placement::WriteFailed,
              std::error_code(got.error().value(), std::generic_category())};
    if (*got == 0) break;
    if (!writeAll(out.get(), buffer, *got)) return {Placement::WriteFailed, lastError()};
    offset += *got;
  }

  int linkError = 0;
  if (hidden.path.empty()) {
    linkError = linkUnnamed(out.get(), target);
  } else if (::link(hidden.path.c_str(), target.c_str()) != 0) {
    linkError = errno;
  }
  if (linkError == EEXIST) return {Placement::NameTaken, {}};
  if (linkError != 0)
    return {Placement::WriteFailed, std::error_code(linkError, std::generic_category())};
  return {};
}

}  // namespace

std::string storedName(std::string_view fileName) {
  std::size_t cut = fileName.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? fileName : fileName.substr(cut + 1));
}

PlaceResult placeFile(const http::FormFile& file, const std::string& target) {
  if (file.spilled && file.linkable) {
    // The form reader already wrote the content once into an unnamed file: name it in place.
    int fd = file.spilled->get();
    ::fchmod(fd, 0644 & ~creationMask());
    int error = linkUnnamed(fd, target);
    if (error == 0) return {};
    if (error == EEXIST) return {Placement::NameTaken, {}};
    // Another file system, or no way to link here: one copy.
  }
  return copyIntoPlace(file, target);
}

asio::awaitable<void> upload(http::Exchange& ex) {
  auto& res = ex.response();
  const http::FormOptions options{.spillDir = settings().sharedDir};
  auto form = co_await http::readForm(ex, options);
  const http::FormFile* file = form->file("file");
  auto folder = targetPath(settings().sharedDir, decodeOnce(form->value("folder")));
  std::string name = file ? storedName(file->fileName) : std::string();
  if (!file || !folder || name.empty()) {
    http::responseError(res, bhttp::status::bad_request, "invalid parameter");
    co_return;
  }
  std::string target = *folder;
  if (!target.ends_with('/')) target += '/';
  target += name;

  auto taken = [&] {
    writeLog(" it's exist: " + target);
    http::responseError(res, bhttp::status::bad_request, "invalid parameter");
  };
  // "." and ".." name directories that exist.
  if (name == "." || name == ".." || nameTaken(target)) {
    taken();
    co_return;
  }
  PlaceResult placed = placeFile(*file, target);
  switch (placed.outcome) {
    case Placement::Stored:
      res.status = bhttp::status::created;
      break;
    case Placement::NameTaken:
      taken();
      break;
    case Placement::OpenFailed:
      writeLog("openFile(" + target + ") fail: " + placed.error.message());
      http::responseError(res, bhttp::status::internal_server_error, "internal server error");
      break;
    case Placement::WriteFailed:
      writeLog("Write to " + target + " fail: " + placed.error.message());
      http::responseError(res, bhttp::status::internal_server_error, "internal server error");
      break;
  }
}

}  // namespace vexo::files
