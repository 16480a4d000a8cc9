// The file-system calls of posix_io.hpp on Windows. Descriptors are the C runtime's, each holding
// one Windows handle (_open_osfhandle), so the rest of the server keeps its int descriptors and
// closes them as everywhere. Every entry of a directory is opened relative to the directory's
// handle (NtCreateFile with RootDirectory), one name at a time, never through "..", so that no
// change can be steered out of the directory it was resolved beneath; names go to Windows in
// UTF-16 converted from UTF-8, never through the ANSI code page.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "core/posix_io.hpp"

namespace vexo::core {

namespace {

namespace of = open_flags;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Seconds between 1601-01-01 (FILETIME's start) and 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600LL;

int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_PATHNAME:
    case ERROR_DELETE_PENDING:  // being deleted: gone for every new opener
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_BUSY:
      return EBUSY;  // open or locked in another program
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return EOPNOTSUPP;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    case ERROR_IO_PENDING:
      return EWOULDBLOCK;
    default:
      return EIO;
  }
}

int errnoOfStatus(NTSTATUS status) {
  // Statuses that RtlNtStatusToDosError makes too vague for the callers.
  switch (static_cast<ULONG>(status)) {
    case 0xC0000103:  // STATUS_NOT_A_DIRECTORY
      return ENOTDIR;
    case 0xC00000BA:  // STATUS_FILE_IS_A_DIRECTORY
      return EISDIR;
    case 0xC0000101:  // STATUS_DIRECTORY_NOT_EMPTY
      return ENOTEMPTY;
    case 0xC0000035:  // STATUS_OBJECT_NAME_COLLISION
      return EEXIST;
    case 0xC0000033:  // STATUS_OBJECT_NAME_INVALID
      return EINVAL;
    case 0xC0000056:  // STATUS_DELETE_PENDING
      return ENOENT;
    case 0xC000027B:  // STATUS_STOPPED_ON_SYMLINK
      return ELOOP;
    default:
      return errnoOf(RtlNtStatusToDosError(status));
  }
}

std::unexpected<std::error_code> lastFailure() {
  return failure(errnoOf(GetLastError()));
}

HANDLE handleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// UTF-8 to UTF-16; false for bytes that are not UTF-8 (never guessed through a code page).
bool toWide(std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() > 0x7FFFFFFF) return false;
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  out.resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), out.data(), length) == length;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  return out;
}

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

std::expected<UniqueFd, std::error_code> adopt(OwnedHandle handle, int crtFlags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                           crtFlags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return failure(EMFILE);
  handle.release();
  return UniqueFd(fd);
}

// A name relative to a directory's handle: one or more names joined by "/", none of them empty,
// "." or "..". "." alone is the directory itself (the empty name).
bool relativeName(const std::string& name, std::wstring& out) {
  if (name == ".") {
    out.clear();
    return true;
  }
  if (name.empty() || name.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view part = std::string_view(name).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!toWide(name, out)) return false;
  for (auto& unit : out)
    if (unit == L'/') unit = L'\\';
  return out.size() <= 32767;
}

// A path as CreateFileW takes it whatever its length: made absolute, and past MAX_PATH given the
// "\\?\" prefix that lifts the limit (which also takes every name literally, so it is added
// only after GetFullPathNameW has done what the prefix would skip).
std::wstring fullPath(const std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.starts_with(L"\\\\?\\")) return path;
  DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (length == 0 || length >= full.size()) return path;
  full.resize(length);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool isNameSurrogate(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
}

// Opens `name` beneath `dir` (or the path `name` for kCurrentDir) with the access and options
// given, sharing everything as POSIX files do.
std::expected<OwnedHandle, std::error_code> openHandle(int dir, const std::string& name,
                                                       ACCESS_MASK access, ULONG disposition,
                                                       ULONG options, ULONG attributes = 0,
                                                       ULONG share = kShareAll) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (dir == kCurrentDir) {
    std::wstring path;
    if (name.empty() || !toWide(name, path)) return failure(EINVAL);
    DWORD creation = disposition == FILE_CREATE      ? CREATE_NEW
                     : disposition == FILE_OPEN_IF   ? OPEN_ALWAYS
                     : disposition == FILE_OVERWRITE_IF ? CREATE_ALWAYS
                     : disposition == FILE_OVERWRITE ? TRUNCATE_EXISTING
                                                     : OPEN_EXISTING;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
    if (options & FILE_OPEN_REPARSE_POINT) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    if (options & FILE_DELETE_ON_CLOSE) flags |= FILE_FLAG_DELETE_ON_CLOSE;
    handle = CreateFileW(fullPath(path).c_str(), access, share, nullptr, creation, flags,
                         nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastFailure();
    OwnedHandle owned(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if ((options & (FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE)) &&
        GetFileInformationByHandle(handle, &info)) {
      bool isDir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if ((options & FILE_DIRECTORY_FILE) && !isDir) return failure(ENOTDIR);
      if ((options & FILE_NON_DIRECTORY_FILE) && isDir) return failure(EISDIR);
    }
    return owned;
  }
  std::wstring relative;
  if (!relativeName(name, relative)) return failure(EINVAL);
  HANDLE root = handleOf(dir);
  if (root == INVALID_HANDLE_VALUE) return failure(EBADF);
  UNICODE_STRING text;
  text.Buffer = relative.data();
  text.Length = text.MaximumLength = static_cast<USHORT>(relative.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object;
  // Names compare as Windows programs open them: without regard to letter case.
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr,
                                 attributes ? attributes : FILE_ATTRIBUTE_NORMAL, share,
                                 disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return failure(errnoOfStatus(status));
  return OwnedHandle(handle);
}

std::int64_t unixSeconds(std::int64_t fileTime, std::uint32_t& nanos) {
  // FILETIME counts 100 ns steps; floor division keeps times before 1970 right.
  std::int64_t seconds = fileTime / 10000000;
  std::int64_t rest = fileTime % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  nanos = static_cast<std::uint32_t>(rest * 100);
  return seconds - kEpochDifference;
}

void fillKind(FileStatus& info, DWORD attributes, DWORD reparseTag) {
  using Kind = FileStatus::Kind;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag))
    info.kind = Kind::Link;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = Kind::Directory;
  else
    info.kind = Kind::Regular;
  info.mode = info.kind == Kind::Regular ? ((attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666)
                                         : 0777;
}

int statHandle(HANDLE handle, FileStatus& info) {
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    info = {};
    info.kind = FileStatus::Kind::Other;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION byHandle{};
  if (!GetFileInformationByHandle(handle, &byHandle)) return errnoOf(GetLastError());
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return errnoOf(GetLastError());
  DWORD tag = 0;
  if (byHandle.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tagInfo{};
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tagInfo, sizeof tagInfo))
      tag = tagInfo.ReparseTag;
  }
  info = {};
  fillKind(info, byHandle.dwFileAttributes, tag);
  info.size = (static_cast<std::uint64_t>(byHandle.nFileSizeHigh) << 32) | byHandle.nFileSizeLow;
  info.modified = unixSeconds(basic.LastWriteTime.QuadPart, info.modifiedNanos);
  info.changed = unixSeconds(basic.ChangeTime.QuadPart ? basic.ChangeTime.QuadPart
                                                       : basic.LastWriteTime.QuadPart,
                             info.changedNanos);
  if (basic.CreationTime.QuadPart != 0) {
    info.hasCreated = true;
    info.created = unixSeconds(basic.CreationTime.QuadPart, info.createdNanos);
  }
  info.device = byHandle.dwVolumeSerialNumber;
  info.inode = (static_cast<std::uint64_t>(byHandle.nFileIndexHigh) << 32) | byHandle.nFileIndexLow;
  info.links = byHandle.nNumberOfLinks;
  return 0;
}

Done setDisposition(HANDLE handle) {
  // POSIX semantics first: the name goes at once, even while others hold the file open.
  FILE_DISPOSITION_INFO_EX ex{};
  ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
             FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  // FileDispositionInfoEx (Windows 10 1607), which the headers name only for later targets.
  constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  if (SetFileInformationByHandle(handle, kDispositionEx, &ex, sizeof ex)) return {};
  DWORD error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED)
    return failure(errnoOf(error));
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain)) return {};
  return lastFailure();
}

// FILE_RENAME_INFORMATION (and FILE_LINK_INFORMATION, laid out alike) for `target`, a name
// relative to `root`; NtSetInformationFile takes it as it stands (SetFileInformationByHandle
// would make a relative name absolute under Wine).
std::unique_ptr<unsigned char[]> renameInformation(HANDLE root, const std::wstring& target,
                                                   bool replace, std::size_t& bytes) {
  bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  auto buffer = std::make_unique<unsigned char[]>(bytes);
  std::memset(buffer.get(), 0, bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = root;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  return buffer;
}

Done renameHandle(HANDLE handle, int toDir, const std::string& to, bool replace) {
  std::wstring target;
  if (!relativeName(to, target) || target.empty()) return failure(EINVAL);
  std::size_t bytes = 0;
  auto info = renameInformation(handleOf(toDir), target, replace, bytes);
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtSetInformationFile(handle, &io, info.get(), static_cast<ULONG>(bytes),
                                         FileRenameInformation);
  if (status < 0) return failure(errnoOfStatus(status));
  return {};
}

Done renameBeneath(int fromDir, const std::string& from, int toDir, const std::string& to,
                   bool replace) {
  if (fromDir == kCurrentDir || toDir == kCurrentDir) {
    std::wstring source, target;
    if (fromDir != kCurrentDir || toDir != kCurrentDir || !toWide(from, source) ||
        !toWide(to, target))
      return failure(EINVAL);
    if (MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0))
      return {};
    return lastFailure();
  }
  // The entry itself moves, a link as a link.
  auto source = openHandle(fromDir, from, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                           FILE_OPEN_REPARSE_POINT);
  if (!source) return std::unexpected(source.error());
  return renameHandle(source->get(), toDir, to, replace);
}

// Whether a directory entry's name holds a character Windows keeps out of names. Such entries
// come from other systems (a disk written by Linux or macOS, a Wine or network share): "a:b"
// would open the stream "b" of the file "a", and a name with a wildcard (* ? < > ") opens
// nothing, so they are left out of every listing rather than shown as what they are not, or
// failing the whole listing.
bool hasReservedCharacter(std::wstring_view name) {
  for (wchar_t unit : name)
    if (unit < 0x20 || std::wstring_view(L"\"*/:<>?\\|").find(unit) != std::wstring_view::npos)
      return true;
  return false;
}

std::string randomLetters(int count) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string out;
  for (int i = 0; i < count; ++i) out += kLetters[random() % (sizeof kLetters - 1)];
  return out;
}

// Reads and writes at an offset move a synchronous handle's position on Windows, unlike pread and
// pwrite: put it back, for a caller that also reads or writes in sequence.
class KeptPosition {
 public:
  explicit KeptPosition(HANDLE handle) : handle_(handle) {
    LARGE_INTEGER zero{};
    kept_ = SetFilePointerEx(handle_, zero, &position_, FILE_CURRENT) != 0;
  }
  ~KeptPosition() {
    if (kept_) SetFilePointerEx(handle_, position_, nullptr, FILE_BEGIN);
  }
  KeptPosition(const KeptPosition&) = delete;
  KeptPosition& operator=(const KeptPosition&) = delete;

 private:
  HANDLE handle_;
  LARGE_INTEGER position_{};
  bool kept_ = false;
};

// Locks cover one byte at the far end of the largest offset, which no reader or writer reaches:
// Windows locks bar reads and writes of what they cover, POSIX advisory locks do not.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

std::error_code lastError() {
  return {errno, std::generic_category()};
}

std::expected<UniqueFd, std::error_code> openAt(int dir, const std::string& name, unsigned flags,
                                                unsigned mode) {
  ACCESS_MASK access = 0;
  int crt = _O_RDONLY;
  ULONG options = 0;
  if (flags & of::kBase) {
    access = FILE_READ_ATTRIBUTES;
    if (flags & of::kDirectory) access |= FILE_TRAVERSE | FILE_LIST_DIRECTORY;
  } else if (flags & of::kDirectory) {
    access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
  } else if (flags & of::kReadWrite) {
    access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    crt = _O_RDWR;
    options |= FILE_NON_DIRECTORY_FILE;
  } else if (flags & of::kWriteOnly) {
    // Appending: the right to add data only, so that every write lands at the end.
    access = (flags & of::kAppend)
                 ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | SYNCHRONIZE)
                 : (FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES);
    crt = _O_WRONLY;
    options |= FILE_NON_DIRECTORY_FILE;
  } else {
    access = FILE_GENERIC_READ;
  }
  if (flags & of::kDirectory) options |= FILE_DIRECTORY_FILE;
  if (flags & of::kNoFollow) options |= FILE_OPEN_REPARSE_POINT;
  ULONG disposition = FILE_OPEN;
  if ((flags & of::kCreate) && (flags & of::kExclusive))
    disposition = FILE_CREATE;
  else if ((flags & of::kCreate) && (flags & of::kTruncate))
    disposition = FILE_OVERWRITE_IF;
  else if (flags & of::kCreate)
    disposition = FILE_OPEN_IF;
  else if (flags & of::kTruncate)
    disposition = FILE_OVERWRITE;
  ULONG attributes = (flags & of::kCreate) && !(mode & 0200) ? FILE_ATTRIBUTE_READONLY : 0;
  auto handle = openHandle(dir, name, access, disposition, options, attributes);
  if (!handle) return std::unexpected(handle.error());
  // The entry itself was opened: a link, junction or mount point is refused, never written
  // through. Other reparse points (files of cloud storage, deduplicated files) are files.
  if ((flags & of::kNoFollow) && isNameSurrogate(handle->get())) return failure(ELOOP);
  return adopt(std::move(*handle), crt);
}

std::expected<UniqueFd, std::error_code> openDirBeneath(int, const std::string&) {
  // One name at a time on Windows: each is checked for reparse points as it is opened.
  return failure(ENOSYS);
}

std::expected<std::string, std::error_code> readLinkAt(int dir, const std::string& name) {
  auto handle = openHandle(dir, name, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT);
  if (!handle) return std::unexpected(handle.error());
  // REPARSE_DATA_BUFFER's two forms that name a target: symbolic links and mount points.
  struct Header {
    ULONG tag;
    USHORT dataLength;
    USHORT reserved;
    USHORT substituteOffset;
    USHORT substituteLength;
    USHORT printOffset;
    USHORT printLength;
  };
  constexpr std::size_t kBytes = 16 * 1024;  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
  auto buffer = std::make_unique<std::uint64_t[]>(kBytes / sizeof(std::uint64_t));
  DWORD got = 0;
  if (!DeviceIoControl(handle->get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.get(), kBytes,
                       &got, nullptr))
    return GetLastError() == ERROR_NOT_A_REPARSE_POINT ? failure(EINVAL) : lastFailure();
  Header header;
  std::memcpy(&header, buffer.get(), sizeof header);
  std::size_t pathStart;
  if (header.tag == IO_REPARSE_TAG_SYMLINK)
    pathStart = sizeof header + sizeof(ULONG);  // a field of flags first
  else if (header.tag == IO_REPARSE_TAG_MOUNT_POINT)
    pathStart = sizeof header;
  else
    return failure(EINVAL);
  bool printed = header.printLength != 0;
  std::size_t offset = pathStart + (printed ? header.printOffset : header.substituteOffset);
  std::size_t length = printed ? header.printLength : header.substituteLength;
  if (offset + length > got) return failure(EIO);
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), reinterpret_cast<const char*>(buffer.get()) + offset,
              target.size() * sizeof(wchar_t));
  std::string out = toUtf8(target);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

int statFd(int fd, FileStatus& info) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  return statHandle(handle, info);
}

int statAt(int dir, const std::string& name, FileStatus& info, bool followLinks) {
  // Reading attributes is allowed whoever holds the file open, however they share it.
  auto handle = openHandle(dir, name, FILE_READ_ATTRIBUTES, FILE_OPEN,
                           followLinks ? 0 : FILE_OPEN_REPARSE_POINT);
  if (!handle) return handle.error().value();
  return statHandle(handle->get(), info);
}

Done makeDirAt(int dir, const std::string& name, unsigned) {
  auto handle = openHandle(dir, name, FILE_LIST_DIRECTORY, FILE_CREATE,
                           FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (!handle) return std::unexpected(handle.error());
  return {};
}

Done removeAt(int dir, const std::string& name, bool directory) {
  // A removal is open, look, mark: two of them racing for one name could each open the entry
  // before either marked it, and both report it removed. Opened without sharing the right to
  // delete, an entry has one remover at a time; another meets a sharing violation until the
  // first is done, and then the name is gone (ENOENT). A program that holds the file without
  // sharing deletion keeps the violation past these tries: EBUSY, as on any locked file.
  constexpr int kTries = 40;
  constexpr DWORD kPauseMs = 5;
  std::expected<OwnedHandle, std::error_code> handle = failure(EBUSY);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) Sleep(kPauseMs);
    handle = openHandle(dir, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | (directory ? FILE_DIRECTORY_FILE : 0), 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle || handle.error() != std::errc::device_or_resource_busy) break;
  }
  if (!handle) return std::unexpected(handle.error());
  if (!directory) {
    // As unlink: a directory is refused, a link to one (a junction) goes as itself.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle->get(), FileAttributeTagInfo, &tag, sizeof tag))
      return lastFailure();
    bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                IsReparseTagNameSurrogate(tag.ReparseTag);
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) return failure(EISDIR);
  }
  return setDisposition(handle->get());
}

Done renameAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return renameBeneath(fromDir, from, toDir, to, true);
}

Done renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return renameBeneath(fromDir, from, toDir, to, false);
}

Done linkAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  auto source = openHandle(fromDir, from, FILE_READ_ATTRIBUTES, FILE_OPEN,
                           FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
  if (!source) return std::unexpected(source.error());
  std::wstring target;
  if (toDir == kCurrentDir || !relativeName(to, target) || target.empty()) return failure(EINVAL);
  std::size_t bytes = 0;
  auto info = renameInformation(handleOf(toDir), target, false, bytes);
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtSetInformationFile(source->get(), &io, info.get(),
                                         static_cast<ULONG>(bytes), FileLinkInformation);
  if (status < 0) return failure(errnoOfStatus(status));
  return {};
}

std::expected<UniqueFd, std::error_code> openUnnamedAt(int, bool, unsigned) {
  // Windows has no file without a name that could be given one later.
  return failure(EOPNOTSUPP);
}

bool isUnnamed(int) {
  return false;
}

Done linkUnnamed(int, int, const std::string&) {
  return failure(EOPNOTSUPP);
}

void setMode(int, unsigned) {}

std::expected<void, std::error_code> writeAll(int fd, std::string_view data) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return failure(EBADF);
  while (!data.empty()) {
    DWORD written = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle, data.data(), want, &written, nullptr)) return lastFailure();
    if (written == 0) return failure(ENOSPC);
    data.remove_prefix(written);
  }
  return {};
}

std::expected<void, std::error_code> writeAllOf(int fd, std::string_view first,
                                                std::string_view second) {
  if (auto written = writeAll(fd, first); !written) return written;
  return writeAll(fd, second);
}

std::expected<void, std::error_code> writeAllAt(int fd, std::string_view data,
                                                std::uint64_t offset) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return failure(EBADF);
  KeptPosition kept(handle);
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle, data.data(), want, &written, &at)) return lastFailure();
    if (written == 0) return failure(ENOSPC);
    data.remove_prefix(written);
    offset += written;
  }
  return {};
}

std::expected<std::size_t, std::error_code> readAt(int fd, std::span<char> into,
                                                   std::uint64_t offset) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return failure(EBADF);
  KeptPosition kept(handle);
  std::size_t done = 0;
  while (done < into.size()) {
    OVERLAPPED at{};
    std::uint64_t from = offset + done;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
    if (!ReadFile(handle, into.data() + done, want, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return lastFailure();
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::expected<std::size_t, std::error_code> readSome(int fd, std::span<char> into) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return failure(EBADF);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
  if (!ReadFile(handle, into.data(), want, &got, nullptr)) {
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    return failure(errnoOf(error));
  }
  return got;
}

Done copyContent(int from, int to) {
  auto buffer = std::make_unique<char[]>(64 * 1024);
  for (;;) {
    auto got = readSome(from, {buffer.get(), 64 * 1024});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto written = writeAll(to, {buffer.get(), *got}); !written) return written;
  }
}

std::expected<UniqueFd, std::error_code> secondDescriptor(int fd) {
  // Opened relative to the file's own handle with an empty name: the same file, a new position.
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return failure(EBADF);
  auto second = openHandle(fd, ".", FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_OPEN,
                           FILE_NON_DIRECTORY_FILE);
  if (!second) return std::unexpected(second.error());
  return adopt(std::move(*second), _O_RDWR);
}

Done punchHole(int fd, std::uint64_t offset, std::uint64_t length) {
  HANDLE handle = handleOf(fd);
  DWORD got = 0;
  // A file must be marked sparse before its blocks can be given back.
  FILE_SET_SPARSE_BUFFER sparse{TRUE};
  if (!DeviceIoControl(handle, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &got,
                       nullptr))
    return failure(EOPNOTSUPP);
  FILE_ZERO_DATA_INFORMATION zero{};
  zero.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
  zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + length);
  if (!DeviceIoControl(handle, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &got, nullptr))
    return failure(EOPNOTSUPP);
  return {};
}

Done truncateFile(int fd, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end)) return {};
  return lastFailure();
}

Done reserveSpace(int fd, std::uint64_t size) {
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handleOf(fd), FileAllocationInfo, &allocation, sizeof allocation))
    return {};
  DWORD error = GetLastError();
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return failure(ENOSPC);
  return {};  // only a help against fragmentation
}

std::expected<std::uint64_t, std::error_code> freeSpace(int fd) {
  FILE_FS_FULL_SIZE_INFORMATION full{};
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtQueryVolumeInformationFile(handleOf(fd), &io, &full, sizeof full,
                                                 FileFsFullSizeInformation);
  if (status >= 0)
    return static_cast<std::uint64_t>(full.CallerAvailableAllocationUnits.QuadPart) *
           full.SectorsPerAllocationUnit * full.BytesPerSector;
  FILE_FS_SIZE_INFORMATION size{};
  status = NtQueryVolumeInformationFile(handleOf(fd), &io, &size, sizeof size,
                                        FileFsSizeInformation);
  if (status < 0) return failure(errnoOfStatus(status));
  return static_cast<std::uint64_t>(size.AvailableAllocationUnits.QuadPart) *
         size.SectorsPerAllocationUnit * size.BytesPerSector;
}

int lockFile(int fd, LockKind kind, bool wait) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  DWORD flags = (kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(handle, flags, 0, 1, 0, &at)) return 0;
  DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return EWOULDBLOCK;
  return errnoOf(error);
}

void unlockFile(int fd) {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(handleOf(fd), 0, 1, 0, &at);
}

std::string temporaryDirectory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  std::string out = length > 0 && length <= MAX_PATH + 1 ? toUtf8({buffer, length}) : ".";
  while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out;
}

void writeStderr(std::string_view text) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty() && handle && handle != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0)
      return;
    text.remove_prefix(written);
  }
}

std::expected<UniqueFd, std::error_code> openUnnamedFile(const std::string& dir,
                                                         std::string_view fallbackPrefix) {
  // Deleted when its last handle closes, which the system does for a killed process too.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir;
    if (!path.ends_with('/') && !path.ends_with('\\')) path += '\\';
    path += fallbackPrefix;
    path += randomLetters(8);
    auto handle = openHandle(kCurrentDir, path, GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_CREATE, FILE_DELETE_ON_CLOSE,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN);
    if (handle) return adopt(std::move(*handle), _O_RDWR);
    if (handle.error() != std::errc::file_exists) return std::unexpected(handle.error());
  }
  return failure(EEXIST);
}

std::expected<std::vector<DirectoryEntry>, std::error_code> directoryEntries(int dirFd) {
  // A handle of its own: a listing's position belongs to the handle.
  auto own = openHandle(dirFd, ".", FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_OPEN,
                        FILE_DIRECTORY_FILE);
  if (!own) return std::unexpected(own.error());
  BY_HANDLE_FILE_INFORMATION self{};
  if (!GetFileInformationByHandle(own->get(), &self)) return lastFailure();
  std::vector<DirectoryEntry> out;
  constexpr std::size_t kBufferBytes = 64 * 1024;
  auto buffer = std::make_unique<std::uint64_t[]>(kBufferBytes / sizeof(std::uint64_t));
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(
            own->get(), first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
            buffer.get(), kBufferBytes)) {
      DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) break;
      return failure(errnoOf(error));
    }
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.get());
    for (;;) {
      auto* item = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(bytes);
      std::wstring_view name(item->FileName, item->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L".." && !hasReservedCharacter(name)) {
        DirectoryEntry entry{toUtf8(name), {}};
        // For a reparse point the field of extended attributes holds its tag.
        fillKind(entry.status, item->FileAttributes, item->EaSize);
        entry.status.size = static_cast<std::uint64_t>(item->EndOfFile.QuadPart);
        entry.status.modified =
            unixSeconds(item->LastWriteTime.QuadPart, entry.status.modifiedNanos);
        entry.status.changed = unixSeconds(
            item->ChangeTime.QuadPart ? item->ChangeTime.QuadPart : item->LastWriteTime.QuadPart,
            entry.status.changedNanos);
        if (item->CreationTime.QuadPart != 0) {
          entry.status.hasCreated = true;
          entry.status.created =
              unixSeconds(item->CreationTime.QuadPart, entry.status.createdNanos);
        }
        entry.status.device = self.dwVolumeSerialNumber;
        entry.status.inode = static_cast<std::uint64_t>(item->FileId.QuadPart);
        out.push_back(std::move(entry));
      }
      if (item->NextEntryOffset == 0) break;
      bytes += item->NextEntryOffset;
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::error_code> directoryNames(int dirFd) {
  auto entries = directoryEntries(dirFd);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

bool openFilesHinderChanges() {
  return true;
}

FileSystemKind fileSystemKind(int fd) {
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(handleOf(fd), nullptr, 0, nullptr, nullptr, nullptr, name,
                                     MAX_PATH + 1))
    return FileSystemKind::Other;
  std::wstring_view kind = name;
  if (kind == L"NTFS" || kind == L"ReFS") return FileSystemKind::Ntfs;
  if (kind == L"exFAT") return FileSystemKind::Exfat;
  if (kind == L"FAT" || kind == L"FAT32") return FileSystemKind::Fat;
  return FileSystemKind::Other;
}


}  // namespace vexo::core
