#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "core/unique_fd.hpp"

// A ZIP archive writer over zlib's raw Deflate that writes strictly forward: nothing written is
// ever rewritten, so a reader may send the archive's bytes while it grows.
namespace vexo::files {

// What an entry's headers say about it. Every entry is compressed with Deflate; the writer sets
// the flags (names in UTF-8, sizes in a data descriptor) and gives each entry its modification
// time twice: as a local DOS time and in an extended-timestamp field.
struct ZipEntry {
  std::string name;  // "/"-separated; a directory's name ends with "/"
  std::time_t modified = 0;
  std::uint64_t size = 0;  // as the file system reported it: decides the local header's version
  std::uint32_t externalAttributes = 0;
};

struct DosTimeDate {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// The MS-DOS time and date of a moment in the server's local time, as every ZIP tool writes and
// reads them, two-second resolution; moments outside the years 1980 to 2107 are clamped to the
// nearest one that the format can hold.
DosTimeDate dosTimeDate(std::time_t moment);

// The extended-timestamp extra field (0x5455) with the modification time in UTC seconds, which
// readers prefer to the DOS time: the same in the local header and the central directory. Empty
// for a moment before 1970 or after 2038-01-19, which its four bytes cannot hold unambiguously.
std::string extendedTimestamp(std::time_t moment);

// The Unix file types as archives store them in the upper bits of st_mode, whatever the platform.
namespace unix_mode {
constexpr std::uint32_t kDirectory = 0040000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kLink = 0120000;
constexpr std::uint32_t kTypeMask = 0170000;
}  // namespace unix_mode

// The Unix type and permission bits (`mode` as st_mode has them) in the upper 16 bits; 0x10 for a
// directory and 0x01 when the owner may not write in the low byte.
std::uint32_t externalAttributes(std::uint32_t mode);

class ZipWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr int kLevel = 5;

  // Called whenever more of the archive became readable, with the number of bytes now in the file.
  using OnWrite = std::function<void(std::uint64_t inFile)>;

  // Writes to `fd` (not owned) through a kBufferSize buffer; pieces of Deflate data larger than the
  // buffer go to the file directly behind what it holds. The central directory is kept in memory up
  // to a small limit and beyond it in an unnamed file in `spillDir` (memory when that cannot be
  // had), so that memory does not grow with the number of entries.
  explicit ZipWriter(int fd, OnWrite onWrite = {}, std::string spillDir = "/tmp");
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry before (its data descriptor) and writes the new entry's local header.
  std::expected<void, std::error_code> startEntry(const ZipEntry& entry);
  // Compresses data into the current entry.
  std::expected<void, std::error_code> write(std::span<const char> data);
  // Appends Deflate data compressed elsewhere: the compressed form of `size` input bytes whose
  // CRC-32 is `crc`, ending on a byte boundary. The pieces of one entry join into its Deflate
  // stream; `final` says that this piece holds the stream's final block. An entry that gets such
  // pieces cannot also take write(); when none was final, ending the entry adds an empty final
  // block.
  std::expected<void, std::error_code> writeDeflated(std::span<const char> deflated,
                                                     std::uint64_t size, std::uint32_t crc,
                                                     bool final);
  // Ends the current entry: the rest of its compressed data and its data descriptor go into the
  // buffer. startEntry and close do this themselves; calling it before flush() makes the whole
  // entry readable.
  std::expected<void, std::error_code> endEntry();
  // Writes the buffered bytes to the file. Compressed data that the compressor still holds stays
  // there until more input or the entry's end pushes it out.
  std::expected<void, std::error_code> flush();
  // Ends the last entry, writes the central directory and the end records, and flushes. The
  // writer takes no more calls afterwards.
  std::expected<void, std::error_code> close();

  std::uint64_t offset() const { return offset_; }
  // The first failure of a write to the archive or its spill file; once set, every call fails.
  std::error_code error() const { return failed_; }

 private:
  struct Deflater;

  std::expected<void, std::error_code> put(std::span<const char> bytes);
  std::expected<void, std::error_code> writeOut(std::span<const char> behind = {});
  std::expected<void, std::error_code> deflateInto(std::span<const char> data, bool finish);
  std::expected<void, std::error_code> addCentral(std::string_view record);
  std::expected<void, std::error_code> writeCentralDirectory();
  std::expected<void, std::error_code> fail(std::error_code ec);

  int fd_;
  OnWrite onWrite_;
  std::string spillDir_;
  std::array<char, kBufferSize> buffer_{};
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;  // bytes emitted, buffered ones included
  std::unique_ptr<Deflater> deflater_;
  std::error_code failed_;
  bool closed_ = false;

  // The entry being written.
  bool inEntry_ = false;
  ZipEntry entry_;
  std::uint64_t entryOffset_ = 0;
  std::uint64_t entryIn_ = 0;
  std::uint64_t entryOut_ = 0;
  std::uint32_t entryCrc_ = 0;
  bool entryDeflated_ = false;  // data came through writeDeflated
  bool entryFinal_ = false;     // and its final block was among it

  // The central directory so far.
  std::string central_;
  core::UniqueFd spillFd_;
  bool spillTried_ = false;
  std::uint64_t spilled_ = 0;
  std::uint64_t entries_ = 0;
};

}  // namespace vexo::files
