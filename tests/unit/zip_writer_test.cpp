/*
 * Checks the ZIP output from the time and attribute helpers up to complete archives on disk. The
 * archive tests write through a descriptor on a temporary file, read it back by path and decode
 * little-endian fields at offsets worked out from the format. Those offsets rest on four fixed
 * sizes: 30 bytes for a local header, 16 for a descriptor, 46 for a central record and 22 for the
 * end record, with name and extra field following either kind of header. Starting an entry ends
 * the one before it, and close() adds the central directory.
 */
#include "files/zip_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "berlin_zone.hpp"
#include "core/posix_io.hpp"
#include "files/deflate_chunk.hpp"
#include "temp_dir.hpp"
#include "zip_reading.hpp"

namespace vexo::files {
namespace {

// timegm ignores the local zone, so these moments stay the same while the Berlin zone is set;
// mktime would shift them by an hour or two.
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// Goes from the highest byte down, so the bytes 50 4B 03 04 give 0x04034b50. at() throws past the
// end, which makes a short archive fail the test instead of being read beyond its end.
std::uint64_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// An archive file that disappears with the test.
class ZipFile : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // An empty archive file, written from its start.
  void reopen() {
    namespace of = core::open_flags;
    file_.reset();
    auto fd = core::openAt(core::kCurrentDir, path_, of::kReadWrite | of::kCreate | of::kTruncate);
    ASSERT_TRUE(fd);
    file_ = std::move(*fd);
    // file_ keeps ownership; this plain copy for the writers is good only until the next reopen().
    fd_ = file_.get();
  }
  // Opens the path afresh on each call and so sees only what has reached the file, not what a
  // writer still buffers.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Declared before file_: members are destroyed in reverse order, so the descriptor goes before
  // the directory.
  vexo::testing::TempDir dir_{"vexo-zip-test"};
  std::string path_ = (dir_ / "archive.zip").string();
  core::UniqueFd file_;
  int fd_ = -1;
};

using ZipTimes = vexo::testing::BerlinZone;

// Local time, as every ZIP tool writes and reads it: Berlin is an hour ahead of UTC in winter and
// two in summer.
TEST_F(ZipTimes, DosTimesAreLocalWithTwoSecondStepsAndClampedToTheFormatsYears) {
  // The time packs hour, minute and halved seconds; the date packs years since 1980, month and
  // day. 09:30:13 UTC on 5 November 2017 is 10:30:13 in Berlin, which gives 10, 30 and 13 / 2 = 6,
  // with year 37.
  struct Case {
    std::time_t moment;
    std::uint16_t time, date;
  };
  // The year is taken in local time as well: 23:30 UTC on 31 December 2017 is 00:30 on 1 January
  // 2018, hence year 38. Moments before 1980 become its first instant, and those after 2107 become
  // 23:59:58 on its last day, 29 being half of 58.
  const Case cases[] = {
      {utc(2017, 11, 5, 9, 30, 13), (10 << 11) | (30 << 5) | 6, (37 << 9) | (11 << 5) | 5},
      {utc(2017, 7, 1, 9, 30, 13), (11 << 11) | (30 << 5) | 6, (37 << 9) | (7 << 5) | 1},
      {utc(2017, 12, 31, 23, 30, 0), (0 << 11) | (30 << 5), (38 << 9) | (1 << 5) | 1},
      {utc(1979, 12, 31, 23, 0, 0), 0, (1 << 5) | 1},  // 1980-01-01 00:00 in Berlin
      {utc(1979, 12, 31, 22, 59, 59), 0, (1 << 5) | 1},
      {utc(2107, 12, 31, 22, 59, 59), (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
      {utc(1970, 1, 1, 0, 0, 0), 0, (1 << 5) | 1},
      {utc(2200, 6, 1, 12, 0, 0), (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
  };
  for (const auto& c : cases) {
    auto got = dosTimeDate(c.moment);
    EXPECT_EQ(got.time, c.time) << c.moment;
    EXPECT_EQ(got.date, c.date) << c.moment;
  }
}

TEST(ZipExtendedTimestamp, HoldsTheUtcSecondsWhereBothReadingsOfItsFourBytesAgree) {
  // The tag UT, a data length of 5 and a flag byte saying that only the modification time follows.
  // The explicit count keeps the zero byte in the string.
  const std::string id("UT\x05\x00\x01", 5);
  EXPECT_EQ(extendedTimestamp(0), id + std::string(4, '\0'));
  // The moment is 1509874213 seconds, or 0x59FEDA25, stored lowest byte first.
  EXPECT_EQ(extendedTimestamp(utc(2017, 11, 5, 9, 30, 13)), id + "\x25\xDA\xFE\x59");
  EXPECT_EQ(extendedTimestamp(INT32_MAX), id + "\xFF\xFF\xFF\x7F");
  // Outside 0 to INT32_MAX a signed and an unsigned reader would get different times, so the field
  // is left out altogether.
  EXPECT_EQ(extendedTimestamp(-1), "");
  EXPECT_EQ(extendedTimestamp(std::time_t{INT32_MAX} + 1), "");
}

TEST(ZipAttributes, CarryTheUnixModeAndTheDosDirectoryAndReadOnlyBits) {
  // The Unix mode fills the upper 16 bits. In the low byte 0x10 marks a directory and 0x01 a
  // read-only entry, as for 0444 and 0555, which have no write bit.
  EXPECT_EQ(externalAttributes(unix_mode::kDirectory | 0755), 0x41ED0010u);
  EXPECT_EQ(externalAttributes(unix_mode::kRegular | 0644), 0x81A40000u);
  EXPECT_EQ(externalAttributes(unix_mode::kRegular | 0444), 0x81240001u);
  EXPECT_EQ(externalAttributes(unix_mode::kDirectory | 0555), 0x416D0011u);
  EXPECT_EQ(externalAttributes(unix_mode::kLink | 0777), 0xA1FF0000u);
}

TEST_F(ZipFile, EmptyArchiveIsTheBareEndRecord) {
  ZipWriter writer(fd_);
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(contents(), std::string("PK\x05\x06", 4).append(18, '\0'));
}

TEST_F(ZipFile, EntriesHaveTheFixedHeaderFieldsAndADescriptorAfterTheData) {
  const std::string text = "hello hello hello";
  const std::time_t when = utc(2017, 11, 5, 9, 30, 13);
  {
    ZipWriter writer(fd_);
    ASSERT_TRUE(writer.startEntry({"d/", when, 0, externalAttributes(unix_mode::kDirectory | 0755)}));
    // No endEntry() is needed first: starting this entry completes the directory's stream and
    // descriptor.
    ASSERT_TRUE(
        writer.startEntry({"d/a.txt", when, text.size(), externalAttributes(unix_mode::kRegular | 0444)}));
    ASSERT_TRUE(writer.write(text));
    ASSERT_TRUE(writer.close());
  }
  std::string zip = contents();
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));

  const DosTimeDate dos = dosTimeDate(when);
  const std::string stamp = extendedTimestamp(when);
  // The offsets below count on these nine bytes: four of tag and length, one flag and four of
  // time.
  ASSERT_EQ(stamp.size(), 9u);

  // The directory's local header with the time's extra field, its empty Deflate stream and its
  // descriptor.
  EXPECT_EQ(le(zip, 0, 4), 0x04034b50u);
  // Version 2.0 to extract; then flag bit 3 for sizes in a descriptor and bit 11 for UTF-8 names;
  // then method 8, Deflate.
  EXPECT_EQ(le(zip, 4, 2), 20u);
  EXPECT_EQ(le(zip, 6, 2), 0x0808u);
  EXPECT_EQ(le(zip, 8, 2), 8u);
  EXPECT_EQ(le(zip, 10, 2), dos.time);
  EXPECT_EQ(le(zip, 12, 2), dos.date);
  EXPECT_EQ(zip.substr(14, 12), std::string(12, '\0'));  // CRC and sizes come later
  EXPECT_EQ(le(zip, 26, 2), 2u);
  EXPECT_EQ(le(zip, 28, 2), 9u);
  EXPECT_EQ(zip.substr(30, 2), "d/");
  EXPECT_EQ(zip.substr(32, 9), stamp);
  // An empty stream still takes two bytes. It starts at 30 + 2 + 9 = 41, so the descriptor is at
  // 43 and the next header at 43 + 16 = 59.
  EXPECT_EQ(zip.substr(41, 2), std::string("\x03\x00", 2));
  EXPECT_EQ(le(zip, 43, 4), 0x08074b50u);
  EXPECT_EQ(le(zip, 47, 4), 0u);
  EXPECT_EQ(le(zip, 51, 4), 2u);
  EXPECT_EQ(le(zip, 55, 4), 0u);

  // The file: its data inflates back to the text, and the descriptor holds its CRC and sizes.
  const std::size_t file = 59;
  EXPECT_EQ(le(zip, file, 4), 0x04034b50u);
  EXPECT_EQ(zip.substr(file + 30, 7), "d/a.txt");
  EXPECT_EQ(zip.substr(file + 37, 9), stamp);
  // 30 fixed bytes, 7 of name and 9 of extra field.
  std::size_t data = file + 46;
  std::string inflated(64, '\0');
  z_stream z{};
  // Negative window bits select raw Deflate, without the zlib header and checksum, which is how
  // ZIP stores it.
  ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(zip.data() + data);
  // Offers the whole rest of the archive, as the compressed length is not known yet; inflate stops
  // at the stream's end and total_in then gives it.
  z.avail_in = static_cast<uInt>(zip.size() - data);
  z.next_out = reinterpret_cast<Bytef*>(inflated.data());
  z.avail_out = static_cast<uInt>(inflated.size());
  ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  std::size_t compressed = z.total_in;
  inflated.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(inflated, text);
  std::size_t descriptor = data + compressed;
  EXPECT_EQ(le(zip, descriptor, 4), 0x08074b50u);
  EXPECT_EQ(le(zip, descriptor + 4, 4), crc);
  EXPECT_EQ(le(zip, descriptor + 8, 4), compressed);
  EXPECT_EQ(le(zip, descriptor + 12, 4), text.size());

  // The central directory: the second record describes the file, then the end record.
  std::size_t central = descriptor + 16;
  // Skips the record for d/: 46 fixed bytes, 2 of name and 9 of extra field.
  std::size_t second = central + 46 + 2 + 9;
  EXPECT_EQ(le(zip, second, 4), 0x02014b50u);
  // The high byte, 3, marks the attributes as Unix ones; the low byte is version 2.0 again.
  EXPECT_EQ(le(zip, second + 4, 2), 0x0314u);
  EXPECT_EQ(le(zip, second + 6, 2), 20u);
  EXPECT_EQ(le(zip, second + 8, 2), 0x0808u);
  EXPECT_EQ(le(zip, second + 10, 2), 8u);
  EXPECT_EQ(le(zip, second + 12, 2), dos.time);
  EXPECT_EQ(le(zip, second + 14, 2), dos.date);
  EXPECT_EQ(le(zip, second + 16, 4), crc);
  EXPECT_EQ(le(zip, second + 20, 4), compressed);
  EXPECT_EQ(le(zip, second + 24, 4), text.size());
  EXPECT_EQ(le(zip, second + 30, 2), 9u);  // the same extended timestamp as the local header
  EXPECT_EQ(le(zip, second + 38, 4), 0x81240001u);
  EXPECT_EQ(le(zip, second + 42, 4), file);
  EXPECT_EQ(zip.substr(second + 46 + 7, 9), stamp);
  std::size_t end = second + 46 + 7 + 9;
  ASSERT_EQ(zip.size(), end + 22);
  EXPECT_EQ(le(zip, end, 4), 0x06054b50u);
  // The entry count, then the central directory's size and its start.
  EXPECT_EQ(le(zip, end + 10, 2), 2u);
  EXPECT_EQ(le(zip, end + 12, 4), end - central);
  EXPECT_EQ(le(zip, end + 16, 4), central);
}

TEST_F(ZipFile, WritesStrictlyForwardAndAnEndedEntryIsReadableAfterFlush) {
  std::vector<std::string> seen;
  std::string noise;
  // Scrambled numbers still leave a large compressed output, so the file grows in several steps;
  // the check on seen.size() needs that.
  for (int i = 0; i < 20000; ++i) noise += std::to_string(i * 7919 % 10007);
  // Takes a snapshot at each report and checks that the reported count is what the file really
  // holds.
  ZipWriter writer(fd_, [&](std::uint64_t inFile) {
    seen.push_back(contents());
    EXPECT_EQ(seen.back().size(), inFile);
  });
  ASSERT_TRUE(writer.startEntry({"a.txt", 0, noise.size(), 0}));
  ASSERT_TRUE(writer.write(noise));
  ASSERT_TRUE(writer.endEntry());
  // Comes after endEntry(), which itself produces bytes, the descriptor among them.
  ASSERT_TRUE(writer.flush());
  // Everything of the entry, its descriptor included, is in the file: nothing waits in a buffer.
  EXPECT_EQ(contents().size(), writer.offset());
  ASSERT_TRUE(writer.startEntry({"b.txt", 0, noise.size(), 0}));
  ASSERT_TRUE(writer.write(noise));
  ASSERT_TRUE(writer.close());
  std::string final = contents();
  ASSERT_GT(seen.size(), 2u);
  // Each snapshot must be a prefix of the finished archive; going back to fill in a size or CRC
  // would break that.
  for (const auto& earlier : seen) {
    EXPECT_EQ(final.compare(0, earlier.size(), earlier), 0) << "bytes were rewritten";
  }
}

// Pieces compressed elsewhere join into the entry's one stream, with one CRC for them all; an
// entry whose pieces never said "final" is ended by the writer.
TEST_F(ZipFile, PiecesDeflatedElsewhereMakeOneEntryWithTheCombinedCrc) {
  std::string noise(3 * 8192, '\0');
  // Gives bytes with little repetition that are the same on each run.
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string text;
  while (text.size() < 3 * 8192) text += "one piece after another, ";
  text.resize(3 * 8192);
  const std::string samples[] = {noise, text};
  {
    ZipWriter writer(fd_);
    // The two take turns: one holds the piece just written while the other is prepared from it.
    // Three pieces per file use chunks 0, 1 and 0.
    DeflateChunk pieces[2] = {DeflateChunk(8192), DeflateChunk(8192)};
    for (int file = 0; file < 2; ++file) {
      const std::string& data = samples[file];
      ASSERT_TRUE(writer.startEntry({"f" + std::to_string(file), 0, data.size(), 0}));
      // The first piece of a file is cleared but not primed, so it starts without anything from
      // the previous file.
      pieces[0].clear();
      for (std::size_t at = 0, i = 0; at < data.size(); at += 8192, ++i) {
        DeflateChunk& piece = pieces[i % 2];
        std::memcpy(piece.data(), data.data() + at, 8192);
        // The first file's last piece is not marked final, as when the file ended exactly there.
        piece.setData(8192, file == 1 && at + 8192 == data.size());
        piece.compress(5);
        ASSERT_TRUE(writer.writeDeflated(piece.output(), piece.size(), piece.crc(), piece.final()));
        DeflateChunk& next = pieces[(i + 1) % 2];
        next.clear();
        next.primeFrom(piece);
      }
    }
    // An ordinary entry after the joined ones shows that the next header sits exactly where the
    // last descriptor ends.
    ASSERT_TRUE(writer.startEntry({"d/", 0, 0, 0}));
    ASSERT_TRUE(writer.close());
  }
  std::string zip = contents();
  // Recomputes each CRC over the inflated data, so a wrongly combined one already fails in there.
  auto entries = testing::readZipStream(zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].data, noise);
  EXPECT_EQ(entries[1].data, text);
  EXPECT_EQ(entries[2].data, "");
  // The central directory says what the descriptors say.
  std::size_t central = le(zip, zip.size() - 6, 4);
  // central starts from the offset stored just before the two-byte comment length that ends the
  // archive, then moves over each record's 46 fixed bytes, name and extra field.
  for (const auto& entry : entries) {
    ASSERT_EQ(le(zip, central, 4), 0x02014b50u);
    EXPECT_EQ(le(zip, central + 16, 4), entry.crc) << entry.name;
    EXPECT_EQ(le(zip, central + 20, 4), entry.compressed) << entry.name;
    EXPECT_EQ(le(zip, central + 24, 4), entry.size) << entry.name;
    central += 46 + le(zip, central + 28, 2) + le(zip, central + 30, 2);
  }
}

TEST_F(ZipFile, BackslashesInNamesAreStoredAsUnderscores) {
  ZipWriter writer(fd_);
  ASSERT_TRUE(writer.startEntry({"..\\..\\x", 0, 0, 0}));
  ASSERT_TRUE(writer.close());
  std::string zip = contents();
  EXPECT_EQ(zip.substr(30, 7), ".._.._x");
  // The name is stored in the central directory too, so the whole archive is searched.
  EXPECT_EQ(zip.find('\\'), std::string::npos);
}

TEST_F(ZipFile, ATooLongNameIsRefusedAndTheArchiveStillCloses) {
  ZipWriter writer(fd_);
  ASSERT_TRUE(writer.startEntry({"ok", 0, 0, 0}));
  // The format's name length field has 16 bits and can hold 65535 at most.
  EXPECT_FALSE(writer.startEntry({std::string(65536, 'n'), 0, 0, 0}));
  ASSERT_TRUE(writer.close());
  std::string zip = contents();
  EXPECT_EQ(le(zip, zip.size() - 22, 4), 0x06054b50u);
  // A count of 1 shows that the refused entry left no record behind.
  EXPECT_EQ(le(zip, zip.size() - 12, 2), 1u);
}

// The entry count field holds 0xFFFE at most; 0xFFFF sends readers to the Zip64 end record.
TEST_F(ZipFile, Zip64EndRecordsAppearExactlyFrom65535Entries) {
  // One count on each side of the limit, each in a freshly emptied file.
  for (std::uint64_t count : {65534u, 65535u}) {
    reopen();
    ZipWriter writer(fd_);
    for (std::uint64_t i = 0; i < count; ++i)
      ASSERT_TRUE(writer.startEntry({std::to_string(i) + "/", 0, 0, 0}));
    ASSERT_TRUE(writer.close());
    std::string zip = contents();
    std::size_t end = zip.size() - 22;
    ASSERT_EQ(le(zip, end, 4), 0x06054b50u);
    // A Zip64 locator is 20 bytes long and sits directly before the end record. In the smaller
    // archive this place belongs to the last central record, so the signature does not match.
    std::size_t locator = end - 20;
    bool zip64 = le(zip, locator, 4) == 0x07064b50u;
    EXPECT_EQ(zip64, count == 65535) << count;
    EXPECT_EQ(le(zip, end + 10, 2), std::min<std::uint64_t>(count, 0xFFFF));
    if (!zip64) continue;
    // The locator gives the record's offset at +8 and the number of disks at +16. The record is 56
    // bytes long and ends where the locator begins.
    std::uint64_t record = le(zip, locator + 8, 8);
    EXPECT_EQ(le(zip, locator + 16, 4), 1u);
    ASSERT_EQ(record, locator - 56);
    EXPECT_EQ(le(zip, record, 4), 0x06064b50u);
    // The size field leaves out itself and the signature: 56 - 12 = 44.
    EXPECT_EQ(le(zip, record + 4, 8), 44u);
    EXPECT_EQ(le(zip, record + 14, 2), 45u);
    EXPECT_EQ(le(zip, record + 32, 8), count);
    // The directory's size is at +40 and its start at +48; together they must lead exactly to the
    // record.
    EXPECT_EQ(le(zip, record + 40, 8), record - le(zip, record + 48, 8));
    // The spilled central directory came back whole: its first record is where it says.
    EXPECT_EQ(le(zip, le(zip, record + 48, 8), 4), 0x02014b50u);
  }
}

}  // namespace
}  // namespace vexo::files
