#include "files/tree_zipper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/posix_io.hpp"
#include "core/unique_fd.hpp"
#include "http/blocking_work.hpp"
#include "links.hpp"
#include "noise.hpp"
#include "temp_dir.hpp"
#include "zip_reading.hpp"

namespace vexo::files {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

using vexo::testing::noise;

std::string text(std::size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i)
    out += "line " + std::to_string(i * 7919 % 10007) + " of the text\n";
  out.resize(size);
  return out;
}

class TreeZipperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::create_directory(tree_)); }

  void file(const std::string& name, const std::string& content) {
    std::ofstream(tree_ + "/" + name, std::ios::binary) << content;
  }
  void dir(const std::string& name) {
    ASSERT_TRUE(std::filesystem::create_directory(tree_ + "/" + name));
  }
  static core::UniqueFd openFile(const std::string& path, unsigned flags) {
    auto fd = core::openAt(core::kCurrentDir, path, flags | core::open_flags::kCreate, 0600);
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : core::UniqueFd();
  }

  // Packs the tree into a fresh file and gives back its bytes.
  std::string pack(const ZipOptions& options, const ZipHooks& hooks = {},
                   ZipOutcome* outcome = nullptr) {
    std::string path = root_ + "/out.zip";
    core::UniqueFd fd =
        openFile(path, core::open_flags::kReadWrite | core::open_flags::kTruncate);
    ZipOutcome result = zipTree(tree_, fd.get(), hooks, options);
    if (outcome) *outcome = result;
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  vexo::testing::TempDir temp_{"vexo-zipper-test"};
  std::string root_ = temp_.string();
  std::string tree_ = root_ + "/tree";
};

// The pieces of large files, compressed side by side, give the same entries, CRCs and data as
// one stream per file; random data goes through stored.
TEST_F(TreeZipperTest, ParallelPiecesPackTheSameEntriesAsOneStreamPerFile) {
  dir("a");
  dir("a/empty");
  file("a/big.txt", text(5 * kChunk + 1234));
  file("a/exact.txt", text(2 * kChunk));  // ends exactly at a piece's end
  file("b.bin", noise(3 * kChunk + 99, 3));
  file("c", "");
  file("mixed", noise(kChunk, 4) + text(kChunk) + noise(kChunk / 2, 5));
  const bool linked = vexo::testing::makeLink("a/big.txt", tree_ + "/link", false);

  for (int i = 0; i < 20; ++i) file("a/small" + std::to_string(i), text(100 + 300 * i));

  ZipOptions serial;
  serial.spillDir = root_;
  std::string one = pack(serial);
  auto expected = testing::readZipStream(one);
  ASSERT_EQ(expected.size(), linked ? 28u : 27u);
  http::BlockingPool pool(2, 2);
  ZipOptions pieces = serial;
  pieces.deflaters = &pool;
  pieces.chunkSize = kChunk;
  pieces.chunksInFlight = 3;  // fewer than the pieces of one file: they are reused
  ZipOptions defaults = serial;
  defaults.deflaters = &pool;  // small files handed over in batches
  for (const ZipOptions& options : {pieces, defaults}) {
    SCOPED_TRACE(options.chunkSize);
    ZipOutcome outcome;
    std::string many = pack(options, {}, &outcome);
    EXPECT_FALSE(outcome.error);
    auto got = testing::readZipStream(many);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, expected[i].name);
      EXPECT_EQ(got[i].data, expected[i].data) << got[i].name;
      EXPECT_EQ(got[i].crc, expected[i].crc) << got[i].name;
    }
    const std::vector<std::string> names = {"a/", "a/big.txt", "a/empty/", "a/exact.txt"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(got[i].name, names[i]);
    EXPECT_EQ(got[1].data, text(5 * kChunk + 1234));
    auto byName = [&](const std::string& name) {
      for (const auto& entry : got)
        if (entry.name == name) return entry;
      ADD_FAILURE() << name;
      return testing::ReadEntry{};
    };
    if (linked) {
      EXPECT_EQ(byName("link").data, "a/big.txt");
    }
    // Stored blocks cost 5 bytes in 64 KiB; the text is compressed as well as in one stream.
    auto random = byName("b.bin");
    EXPECT_LE(random.compressed, random.size + 5 * 8);
    EXPECT_LE(got[1].compressed, expected[1].compressed * 102 / 100);
    // The central directories agree too, apart from the compressed sizes.
    EXPECT_EQ(many.size() - many.find("PK\x01\x02"), one.size() - one.find("PK\x01\x02"));
  }
}

// An archive whose file cannot take its bytes (full disk) is reported as not whole, so that the
// answer can be cut off instead of ending as if complete.
TEST_F(TreeZipperTest, AnArchiveThatCannotBeWrittenIsReportedAsFailed) {
  file("a.txt", text(3 * kChunk));
  file("b.txt", "b");
  http::BlockingPool pool(2, 2);
  for (bool parallel : {false, true}) {
    ZipOptions options;
    options.spillDir = root_;
    options.chunkSize = kChunk;
    if (parallel) options.deflaters = &pool;
    core::UniqueFd readOnly = openFile(root_ + "/ro", core::open_flags::kRead);
    ZipOutcome outcome = zipTree(tree_, readOnly.get(), {}, options);
    EXPECT_TRUE(outcome.archiveFailed) << parallel;
    // Writing where only reading was asked for: a bad descriptor to POSIX, no right to Windows.
    EXPECT_TRUE(outcome.error == std::errc::bad_file_descriptor ||
                outcome.error == std::errc::permission_denied)
        << parallel << ": " << outcome.error.message();
  }
}

// A reader that leaves stops the packing at once, with pieces still on the pool.
TEST_F(TreeZipperTest, LeavingStopsThePackingWithoutAnError) {
  for (int i = 0; i < 20; ++i) file("f" + std::to_string(i), text(3 * kChunk));
  http::BlockingPool pool(2, 2);
  ZipOptions options;
  options.spillDir = root_;
  options.deflaters = &pool;
  options.chunkSize = kChunk;
  std::atomic<bool> cancel{false};
  int writes = 0;
  ZipHooks hooks;
  hooks.cancel = &cancel;
  hooks.waitForRoom = [&] {
    if (++writes == 10) cancel = true;
    return !cancel;
  };
  ZipOutcome outcome;
  std::string zip = pack(options, hooks, &outcome);
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.archiveFailed);
  EXPECT_EQ(zip.find("PK\x05\x06"), std::string::npos) << "an end record after leaving";
}

}  // namespace
}  // namespace vexo::files
