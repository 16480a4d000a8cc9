#pragma once
// Reads an archive the way a streaming extractor does, front to back: each local header, its
// Deflate stream inflated up to the stream's own end, then the data descriptor. Any stream that
// does not join up, or a descriptor that disagrees with the data, shows as a failure here.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::files::testing {

struct ReadEntry {
  std::string name;
  std::string data;
  std::uint32_t crc = 0;  // from the descriptor
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

inline std::uint64_t readLe(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// Inflates a raw Deflate stream at `data` up to its end; zlib's last return code, Z_STREAM_END
// when the stream ended well. `consumed` is the stream's length.
inline int inflateRaw(const char* data, std::size_t size, std::string& out, std::size_t& consumed) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Z_MEM_ERROR;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  std::string buffer(1 << 16, '\0');
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    ret = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
  }
  consumed = z.total_in;
  inflateEnd(&z);
  return ret;
}

// The entries up to the central directory; adds a test failure where the archive is not sound.
inline std::vector<ReadEntry> readZipStream(const std::string& zip) {
  std::vector<ReadEntry> entries;
  std::size_t at = 0;
  while (at + 4 <= zip.size() && readLe(zip, at, 4) == 0x04034b50u) {
    ReadEntry entry;
    std::size_t nameLength = readLe(zip, at + 26, 2);
    std::size_t extraLength = readLe(zip, at + 28, 2);
    entry.name = zip.substr(at + 30, nameLength);
    std::size_t data = at + 30 + nameLength + extraLength;

    std::size_t consumed = 0;
    int ret = inflateRaw(zip.data() + data, zip.size() - data, entry.data, consumed);
    EXPECT_EQ(ret, Z_STREAM_END) << entry.name << ": the Deflate stream does not end well";
    if (ret != Z_STREAM_END) return entries;

    std::size_t descriptor = data + consumed;
    EXPECT_EQ(readLe(zip, descriptor, 4), 0x08074b50u) << entry.name;
    entry.crc = static_cast<std::uint32_t>(readLe(zip, descriptor + 4, 4));
    bool wide = entry.data.size() >= 0xFFFFFFFFu || consumed >= 0xFFFFFFFFu;
    int width = wide ? 8 : 4;
    entry.compressed = readLe(zip, descriptor + 8, width);
    entry.size = readLe(zip, descriptor + 8 + width, width);
    EXPECT_EQ(entry.compressed, consumed) << entry.name;
    EXPECT_EQ(entry.size, entry.data.size()) << entry.name;
    auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size());
    EXPECT_EQ(entry.crc, crc) << entry.name;
    at = descriptor + 8 + 2 * width;
    entries.push_back(std::move(entry));
  }
  EXPECT_TRUE(at + 4 <= zip.size() &&
              (readLe(zip, at, 4) == 0x02014b50u || readLe(zip, at, 4) == 0x06054b50u))
      << "no central directory where the entries end";
  return entries;
}

}  // namespace vexo::files::testing
