/*
 * Builds a ZIP archive front to back through one fixed buffer. startEntry emits a local header
 * with zero CRC and sizes, write or writeDeflated adds the data, and endEntry appends the real
 * values and collects the entry's central record. close then emits the collected records and the
 * end records. offset_ counts bytes as they are accepted, before they reach the file, and supplies
 * the positions stored in the records. The first I/O failure stays in failed_ and stops later
 * calls.
 */
#include "files/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "core/calendar.hpp"
#include "core/posix_io.hpp"

namespace vexo::files {

namespace {

// Written low byte first, each signature starts with the letters PK: this one becomes 50 4B 03 04.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kFlags = 0x0808;  // names in UTF-8, sizes in a data descriptor
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kMadeBy = 0x0314;  // Unix, format 2.0
// Ten times the format version a reader needs: 20 is 2.0, 45 is 4.5, which introduced Zip64.
constexpr std::uint16_t kNeeded = 20;
constexpr std::uint16_t kNeededZip64 = 45;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kTimestampExtraId = 0x5455;  // "UT", the extended timestamp
// A 32-bit field holding this value says "look in the Zip64 record".
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;
// Central directory bytes kept in memory before they go to the spill file.
constexpr std::size_t kCentralInMemory = 64 * 1024;
constexpr std::size_t kCopyChunk = 64 * 1024;

void le16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& out, std::uint64_t v) {
  le16(out, v & 0xFFFF);
  le16(out, (v >> 16) & 0xFFFF);
}
void le64(std::string& out, std::uint64_t v) {
  le32(out, v & 0xFFFFFFFF);
  le32(out, v >> 32);
}
// The value itself when it fits, otherwise the marker that sends readers to the Zip64 record.
std::uint64_t capped(std::uint64_t v, std::uint64_t max) {
  // With max 0xFFFF, 70000 becomes 65535. A value equal to max looks like the marker too, which is
  // why the Zip64 tests use >= and not >.
  return std::min(v, max);
}

using core::lastError;

}  // namespace

DosTimeDate dosTimeDate(std::time_t moment) {
  std::tm local{};
  if (!core::localParts(moment, local)) return {0, (0 << 9) | (1 << 5) | 1};
  int year = local.tm_year + 1900;
  if (year < 1980) return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00
  // The last moment the fields hold, 2107-12-31 23:59:58; seconds are stored halved, so 29 means
  // 58.
  if (year > 2107) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  DosTimeDate out;
  // 13:45:30 gives 13 * 2048 + 45 * 32 + 15 = 28079; an odd second is rounded down.
  out.time =
      static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  // 2024-03-15 gives 44 * 512 + 3 * 32 + 15 = 22639. tm_mon counts from 0, the field from 1.
  out.date =
      static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  return out;
}

std::string extendedTimestamp(std::time_t moment) {
  // Readers differ on whether the four bytes are signed: only moments both readings agree on.
  if (moment < 0 || moment > INT32_MAX) return {};
  std::string field;
  le16(field, kTimestampExtraId);
  // The payload length: one flag byte and four time bytes, without the four bytes of id and
  // length.
  le16(field, 5);
  field += '\x01';  // the modification time alone
  le32(field, static_cast<std::uint64_t>(moment));
  return field;
}

// A file of mode 0100644 gives 0x81A40000, a read-only one of 0100444 gives 0x81240001, and a
// directory of 0040755 gives 0x41ED0010.
std::uint32_t externalAttributes(std::uint32_t mode) {
  std::uint32_t attributes = (mode & 0xFFFF) << 16;
  if ((mode & unix_mode::kTypeMask) == unix_mode::kDirectory) attributes |= 0x10;
  if ((mode & 0200) == 0) attributes |= 0x01;
  return attributes;
}

// One compressor serves all entries: startEntry resets it instead of allocating a new one. ready
// keeps deflateEnd away from a stream that was never set up.
struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() {
    // Negative window bits select raw Deflate without zlib's header and checksum, the form ZIP
    // entries hold.
    ready = deflateInit2(&stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(int fd, OnWrite onWrite, std::string spillDir)
    : fd_(fd),
      onWrite_(std::move(onWrite)),
      spillDir_(std::move(spillDir)),
      deflater_(std::make_unique<Deflater>()) {
  // The constructor does not throw for this; the error is kept, so the first startEntry or close
  // returns it.
  if (!deflater_->ready) failed_ = std::make_error_code(std::errc::not_enough_memory);
}

// Defined here because the unique_ptr needs the complete Deflater to delete it. Nothing is
// flushed: without close the archive has no central directory.
ZipWriter::~ZipWriter() = default;

std::expected<void, std::error_code> ZipWriter::fail(std::error_code ec) {
  if (!failed_) failed_ = ec;
  return std::unexpected(failed_);
}

// Writes the buffer and then `behind` (already counted in offset_) in as few calls as it takes.
std::expected<void, std::error_code> ZipWriter::writeOut(std::span<const char> behind) {
  if (auto written = core::writeAllOf(fd_, {buffer_.data(), used_}, {behind.data(), behind.size()});
      !written)
    return fail(written.error());
  used_ = 0;
  // Buffer and `behind` are both written by now, so offset_ is exactly the number of bytes handed
  // to the file.
  if (onWrite_) onWrite_(offset_);
  return {};
}

std::expected<void, std::error_code> ZipWriter::put(std::span<const char> bytes) {
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kBufferSize - used_);
    std::copy_n(bytes.data(), n, buffer_.data() + used_);
    used_ += n;
    offset_ += n;
    bytes = bytes.subspan(n);
    // A full buffer goes out at once, so after success there is always room for at least one byte,
    // which deflateInto relies on. With 4000 bytes held, 200 more fill the last 96, cause a write
    // and leave 104.
    if (used_ == kBufferSize) {
      if (auto ok = writeOut(); !ok) return ok;
    }
  }
  return {};
}

std::expected<void, std::error_code> ZipWriter::flush() {
  if (failed_) return std::unexpected(failed_);
  if (used_ == 0) return {};
  return writeOut();
}

std::expected<void, std::error_code> ZipWriter::deflateInto(std::span<const char> data,
                                                            bool finish) {
  z_stream& z = deflater_->stream;
  for (;;) {
    // zlib counts input in 32-bit units: feed large spans in parts.
    std::size_t part = std::min<std::size_t>(data.size(), UINT_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(part);
    // Empty data counts as the last part, so endEntry's call without data still makes its
    // finishing pass.
    bool last = part == data.size();
    // Finishing before the last part would end the Deflate stream with input still to come.
    int mode = finish && last ? Z_FINISH : Z_NO_FLUSH;
    int ret = Z_OK;
    do {
      // Deflate writes straight into the archive buffer: no second copy.
      std::size_t room = kBufferSize - used_;
      z.next_out = reinterpret_cast<Bytef*>(buffer_.data() + used_);
      z.avail_out = static_cast<uInt>(room);
      ret = deflate(&z, mode);
      // Z_BUF_ERROR is no failure here: zlib may return it when an empty write gives it nothing to
      // do. The loop goes on until the input is consumed or, when finishing, until Z_STREAM_END,
      // which can take several buffers.
      if (ret == Z_STREAM_ERROR) return fail(std::make_error_code(std::errc::io_error));
      std::size_t produced = room - z.avail_out;
      used_ += produced;
      offset_ += produced;
      entryOut_ += produced;
      if (used_ == kBufferSize) {
        if (auto ok = writeOut(); !ok) return ok;
      }
    } while (z.avail_in > 0 || (mode == Z_FINISH && ret != Z_STREAM_END));
    data = data.subspan(part);
    if (last) return {};
  }
}

std::expected<void, std::error_code> ZipWriter::startEntry(const ZipEntry& entry) {
  if (failed_) return std::unexpected(failed_);
  if (closed_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The length field has 16 bits. Refusing before endEntry and without fail() leaves the current
  // entry open and the writer usable.
  if (entry.name.size() > kMax16)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  if (auto ok = endEntry(); !ok) return ok;

  // Kept as a copy because endEntry needs the name, time and attributes again for the central
  // record.
  entry_ = entry;
  // A backslash in a name would be a separator to Windows extractors and could climb out of the
  // folder being extracted into.
  std::replace(entry_.name.begin(), entry_.name.end(), '\\', '_');
  // Taken only after endEntry, whose remaining data and descriptor belong to the entry before.
  entryOffset_ = offset_;
  entryIn_ = entryOut_ = 0;
  entryCrc_ = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  entryDeflated_ = entryFinal_ = false;
  if (deflateReset(&deflater_->stream) != Z_OK)
    return fail(std::make_error_code(std::errc::io_error));

  bool zip64 = entry.size >= kMax32 || entryOffset_ >= kMax32;
  auto time = dosTimeDate(entry.modified);
  const std::string extra = extendedTimestamp(entry.modified);
  std::string header;
  // The fixed part of a local header is 30 bytes.
  header.reserve(30 + entry_.name.size() + extra.size());
  le32(header, kLocalSignature);
  le16(header, zip64 ? kNeededZip64 : kNeeded);
  le16(header, kFlags);
  le16(header, kDeflate);
  le16(header, time.time);
  le16(header, time.date);
  le32(header, 0);  // CRC-32 and sizes follow the data
  le32(header, 0);
  le32(header, 0);
  le16(header, entry_.name.size());
  le16(header, extra.size());
  header += entry_.name;
  header += extra;
  if (auto ok = put(header); !ok) return ok;
  inEntry_ = true;
  return {};
}

std::expected<void, std::error_code> ZipWriter::write(std::span<const char> data) {
  if (failed_) return std::unexpected(failed_);
  // Once ready-made pieces are in the entry, compressor output would start a second stream in the
  // middle of theirs.
  if (!inEntry_ || entryDeflated_)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  entryCrc_ = static_cast<std::uint32_t>(
      crc32_z(entryCrc_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  entryIn_ += data.size();
  return deflateInto(data, false);
}

std::expected<void, std::error_code> ZipWriter::writeDeflated(std::span<const char> deflated,
                                                              std::uint64_t size, std::uint32_t crc,
                                                              bool final) {
  if (failed_) return std::unexpected(failed_);
  // Nothing may follow a final block, and input already given to write() may still sit in the
  // compressor, so pieces cannot join it.
  if (!inEntry_ || entryFinal_ || (entryIn_ > 0 && !entryDeflated_))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  entryDeflated_ = true;
  entryFinal_ = final;
  // Joins the CRC so far with the piece's own using only the piece's length; the uncompressed
  // bytes are not needed.
  entryCrc_ = static_cast<std::uint32_t>(crc32_combine(entryCrc_, crc, static_cast<z_off_t>(size)));
  entryIn_ += size;
  entryOut_ += deflated.size();
  if (deflated.size() < kBufferSize) return put(deflated);
  // Counted before the call because writeOut reports offset_; put does its own counting for the
  // smaller pieces.
  offset_ += deflated.size();
  return writeOut(deflated);
}

std::expected<void, std::error_code> ZipWriter::endEntry() {
  if (failed_) return std::unexpected(failed_);
  if (!inEntry_) return {};
  inEntry_ = false;
  if (entryDeflated_ && !entryFinal_) {
    // An empty final block with fixed codes: the stream so far ends on a byte boundary.
    static constexpr char kEmptyFinal[] = {0x03, 0x00};
    entryOut_ += sizeof kEmptyFinal;
    if (auto ok = put(kEmptyFinal); !ok) return ok;
  } else if (!entryDeflated_) {
    // Also the path of an entry that got no data, such as a directory: it receives a valid empty
    // Deflate stream.
    if (auto ok = deflateInto({}, true); !ok) return ok;
  }

  // Decided by the bytes counted, not by the size announced. One value at the limit widens both
  // fields.
  bool bigSizes = entryIn_ >= kMax32 || entryOut_ >= kMax32;
  std::string descriptor;
  le32(descriptor, kDescriptorSignature);
  le32(descriptor, entryCrc_);
  if (bigSizes) {
    le64(descriptor, entryOut_);
    le64(descriptor, entryIn_);
  } else {
    le32(descriptor, entryOut_);
    le32(descriptor, entryIn_);
  }
  if (auto ok = put(descriptor); !ok) return ok;

  std::string zip64;
  // Only values whose 32-bit field holds the marker appear, in this fixed order, uncompressed size
  // first. 5 GB packed to 3 GB at offset 6 GB gives 16 bytes: the 5 GB size, then the offset.
  if (entryIn_ >= kMax32) le64(zip64, entryIn_);
  if (entryOut_ >= kMax32) le64(zip64, entryOut_);
  if (entryOffset_ >= kMax32) le64(zip64, entryOffset_);
  std::string extra;
  if (!zip64.empty()) {
    le16(extra, kZip64ExtraId);
    le16(extra, zip64.size());
    extra += zip64;
  }
  extra += extendedTimestamp(entry_.modified);
  auto time = dosTimeDate(entry_.modified);
  std::string record;
  record.reserve(46 + entry_.name.size() + extra.size());
  le32(record, kCentralSignature);
  le16(record, kMadeBy);
  le16(record, zip64.empty() ? kNeeded : kNeededZip64);
  le16(record, kFlags);
  le16(record, kDeflate);
  le16(record, time.time);
  le16(record, time.date);
  le32(record, entryCrc_);
  le32(record, capped(entryOut_, kMax32));
  le32(record, capped(entryIn_, kMax32));
  le16(record, entry_.name.size());
  le16(record, extra.size());
  le16(record, 0);  // comment
  le16(record, 0);  // disk
  le16(record, 0);  // internal attributes
  le32(record, entry_.externalAttributes);
  le32(record, capped(entryOffset_, kMax32));
  record += entry_.name;
  record += extra;
  ++entries_;
  return addCentral(record);
}

std::expected<void, std::error_code> ZipWriter::addCentral(std::string_view record) {
  central_ += record;
  if (central_.size() < kCentralInMemory) return {};
  // Tried once only: after a failure later records just accumulate in memory, and the archive goes
  // on without an error.
  if (!spillTried_) {
    spillTried_ = true;
    if (auto fd = core::openUnnamedFile(spillDir_, ".vexo-zip-")) spillFd_ = std::move(*fd);
  }
  if (!spillFd_) return {};  // no spill file: keep the directory in memory
  if (auto written = core::writeAll(spillFd_.get(), central_); !written)
    return fail(written.error());
  // The spill file holds the older records and central_ the newer ones; writeCentralDirectory
  // keeps that order.
  spilled_ += central_.size();
  central_.clear();
  return {};
}

std::expected<void, std::error_code> ZipWriter::writeCentralDirectory() {
  std::uint64_t start = offset_;
  if (spilled_ > 0) {
    std::string chunk(kCopyChunk, '\0');
    for (std::uint64_t at = 0; at < spilled_;) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, spilled_ - at));
      auto got = core::readAt(spillFd_.get(), {chunk.data(), want}, at);
      if (!got) return fail(got.error());
      // The file ended before the bytes written to it were read back; going on would loop forever,
      // as `at` would not advance.
      if (*got == 0) return fail(std::make_error_code(std::errc::io_error));
      if (auto ok = put(std::span<const char>(chunk.data(), *got)); !ok) return ok;
      at += *got;
    }
  }
  if (auto ok = put(central_); !ok) return ok;
  std::uint64_t size = offset_ - start;

  std::string end;
  if (entries_ >= kMax16 || size >= kMax32 || start >= kMax32) {
    // `end` is not yet emitted, so offset_ is where the Zip64 record will begin; the locator below
    // points there.
    std::uint64_t zip64End = offset_;
    le32(end, kZip64EndSignature);
    // Two 16-bit, two 32-bit and four 64-bit fields follow: 4 + 8 + 32 = 44.
    le64(end, 44);  // the record's size after this field
    le16(end, kMadeBy);
    le16(end, kNeededZip64);
    le32(end, 0);
    le32(end, 0);
    // Once for this disk and once for the whole archive, which are the same with a single disk.
    le64(end, entries_);
    le64(end, entries_);
    le64(end, size);
    le64(end, start);
    le32(end, kZip64LocatorSignature);
    le32(end, 0);
    le64(end, zip64End);
    le32(end, 1);  // one disk
  }
  le32(end, kEndSignature);
  le16(end, 0);
  le16(end, 0);
  le16(end, capped(entries_, kMax16));
  le16(end, capped(entries_, kMax16));
  le32(end, capped(size, kMax32));
  le32(end, capped(start, kMax32));
  le16(end, 0);  // comment
  return put(end);
}

std::expected<void, std::error_code> ZipWriter::close() {
  if (failed_) return std::unexpected(failed_);
  if (closed_) return {};
  if (auto ok = endEntry(); !ok) return ok;
  if (auto ok = writeCentralDirectory(); !ok) return ok;
  // Set before the flush, yet a failed flush is not hidden: a second close checks failed_ first
  // and returns that error.
  closed_ = true;
  return flush();
}

}  // namespace vexo::files
