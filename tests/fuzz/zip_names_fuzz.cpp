// ZIP entries with any names (they come from files that clients uploaded) and contents: the
// archive reads back with a standard layout, each entry under its name (a backslash, a
// separator to Windows extractors, turned into "_"), with its content and CRC intact.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/zip_writer.hpp"
#include "fuzz_input.hpp"

using namespace vexo;

namespace {

// Reads a little-endian number of up to 4 bytes, going from the last byte to the first: the bytes
// 50 4B with width 2 give 0x4B50. The bounds are checked before the first byte is read.
std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  fuzz::check(at + width <= bytes.size(), "record past the end of the archive");
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::string inflateRaw(std::string_view in, std::size_t expected) {
  z_stream z{};
  // Negative window bits select raw Deflate, without the zlib header and trailer, which is how ZIP
  // stores entry data.
  fuzz::check(inflateInit2(&z, -MAX_WBITS) == Z_OK, "inflateInit2");
  // One byte more than expected, so a stream that unpacks to too much does not pass for the right
  // length: the result is longer, or inflate() stops short of the stream's end.
  std::string out(expected + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = inflate(&z, Z_FINISH);
  // The whole input is given in one call, so the stream must end there and use every packed byte;
  // bytes left over mean the recorded packed size is wrong.
  fuzz::check(ret == Z_STREAM_END && z.avail_in == 0, "entry data is no complete Deflate stream");
  // Drops the unused room: with 5 bytes expected, 6 are offered, 1 stays free and 5 remain.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  std::vector<std::string> names;
  std::string content;
  for (auto field : in.fields()) names.emplace_back(field);
  // The last field is the content that all entries share, the ones before it are names: "a", "b",
  // "hi" gives entries a and b, both holding "hi". A single field gives an archive without
  // entries.
  if (!names.empty()) {
    content = names.back();
    names.pop_back();
  }

  const int fd = ::memfd_create("zip", MFD_CLOEXEC);
  fuzz::check(fd >= 0, "memfd_create");
  std::vector<std::string> stored;
  {
    // The inner block ends the writer's life before the descriptor is read back and closed.
    files::ZipWriter writer(fd);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The first entry has time 0 and later ones move on in steps scaled by the flags byte.
      // 0100644 is the Unix mode of a regular file, shifted into the upper 16 bits.
      files::ZipEntry entry{names[i], static_cast<std::time_t>(i * 1000003 * flags), content.size(),
                            0100644u << 16};
      auto started = writer.startEntry(entry);
      // ZIP keeps a name's length in 16 bits, so 65535 bytes is the most. A refused entry is not
      // added to stored, and the writer must still take the next ones and close properly.
      if (names[i].size() > 0xFFFF) {
        fuzz::check(!started, "a name too long for the format was written");
        continue;
      }
      fuzz::check(started.has_value(), "entry refused");
      // With bit 0 set nothing is written, although the entry was given content.size(); it must
      // then read back as empty.
      if (!(flags & 1)) fuzz::check(writer.write(content).has_value(), "write failed");
      std::string name = names[i];
      std::replace(name.begin(), name.end(), '\\', '_');
      stored.push_back(name);
    }
    fuzz::check(writer.close().has_value(), "close failed");
  }
  std::string archive(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  fuzz::check(
      ::pread(fd, archive.data(), archive.size(), 0) == static_cast<ssize_t>(archive.size()),
      "archive unreadable");
  ::close(fd);

  // The end record takes 22 bytes when it has no archive comment, so it must start exactly there.
  const std::size_t end = archive.size() - 22;
  fuzz::check(le(archive, end, 4) == 0x06054b50, "no end record");
  const std::uint32_t count = le(archive, end + 10, 2);
  fuzz::check(count == stored.size(), "entry count");
  std::size_t at = le(archive, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    fuzz::check(le(archive, at, 4) == 0x02014b50, "no central record");
    const std::uint32_t crc = le(archive, at + 16, 4);
    const std::uint32_t packed = le(archive, at + 20, 4);
    const std::uint32_t plain = le(archive, at + 24, 4);
    const std::uint32_t nameLength = le(archive, at + 28, 2);
    const std::uint32_t extra = le(archive, at + 30, 2);
    const std::uint32_t local = le(archive, at + 42, 4);
    // The name follows the 46 fixed bytes of a central record. Records must come in the order the
    // entries were started, as stored[i] is compared by position.
    const std::string_view name = std::string_view(archive).substr(at + 46, nameLength);
    fuzz::check(name == stored[i], "central name differs", name);
    fuzz::check(le(archive, local, 4) == 0x04034b50, "no local header");
    const std::uint32_t localName = le(archive, local + 26, 2);
    fuzz::check(std::string_view(archive).substr(local + 30, localName) == name,
                "local name differs", name);
    // The local header has its own name and extra lengths, and the extra field may differ from the
    // central one, so both are read here rather than reused.
    const std::size_t dataAt = local + 30 + localName + le(archive, local + 28, 2);
    fuzz::check(dataAt + packed <= archive.size(), "data past the end");
    const std::string unpacked =
        inflateRaw(std::string_view(archive).substr(dataAt, packed), plain);
    fuzz::check(unpacked == ((flags & 1) ? std::string() : content), "content differs", name);
    fuzz::check(crc == crc32_z(0, reinterpret_cast<const Bytef*>(unpacked.data()), unpacked.size()),
                "CRC differs");
    // Steps to the next record: a 5-byte name without extra data moves on by 51. A record comment
    // is not counted, so the walk relies on entries having none.
    at += 46 + nameLength + extra;
  }
  return 0;
}
