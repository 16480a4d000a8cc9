/*
 * Checks the embedded web assets at three levels: the gzip decoder, the store that maps names to
 * accessors, and the file system view on top of it. Small streams compressed here with zlib are
 * cut or altered to pin the exact error texts, which the store then wraps and the file system
 * turns into a plain not-found. The other tests run against the built-in assets, so the sizes,
 * times and counts they expect change with the embedded data. One test switches the working
 * directory of the whole process and has to put it back.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "file_times.hpp"
#include "temp_dir.hpp"
#include "web/asset_data.hpp"
#include "web/asset_fs.hpp"
#include "web/asset_store.hpp"

namespace vexo::web {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Compresses in a single call. compressBound allows for the zlib wrapper, and the gzip one is
// larger, so 64 spare bytes let Z_FINISH complete without a loop.
Bytes gzipOf(std::string_view text) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer; the tests below alter bytes
  // at fixed places in both.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(compressBound(uLong(text.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Makes listings comparable whatever their order. A set also drops duplicates, so a name listed
// twice would not show.
std::set<std::string> sorted(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

TEST(WebBindataRead, DecompressesAndNamesTheAssetInErrors) {
  const std::string text(5000, 'x');
  auto good = gzipOf(text + "end");
  EXPECT_EQ(bindataRead(good, "a").value(), text + "end");

  Bytes badChecksum = good;
  // The trailer is the CRC-32 and then the length, four bytes each, so size - 5 is the last CRC
  // byte and the length stays correct.
  badChecksum[badChecksum.size() - 5] ^= 0xff;  // the CRC-32 in the trailer
  // Six bytes fewer removes the length and half of the CRC: the compressed data is whole and only
  // the trailer runs short.
  Bytes truncated(good.begin(), good.end() - 6);
  Bytes badHeader = good;
  badHeader[0] = 'x';
  struct Case {
    Bytes data;
    std::string error;
  } cases[] = {
      {{}, "Read \"dir/a.txt\": EOF"},
      {badHeader, "Read \"dir/a.txt\": gzip: invalid header"},
      {truncated, "Read \"dir/a.txt\": unexpected EOF"},
      {badChecksum, "Read \"dir/a.txt\": gzip: invalid checksum"},
  };
  for (const auto& c : cases) {
    auto result = bindataRead(c.data, "dir/a.txt");
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // Quotes and the newline in the name come back as escapes, which keeps the message on one line.
  EXPECT_EQ(bindataRead({}, "say \"hi\"\n").error(), "Read \"say \\\"hi\\\"\\n\": EOF");
}

TEST(WebAssetStore, EmbeddedFilesCarryTheirRecordedInfo) {
  const auto& table = assetStore().nameTable();
  EXPECT_EQ(table.size(), 26u);
  // Compares each record with its own key and byte count, so a name wired to another asset's
  // accessor fails.
  for (const auto& [name, accessor] : table) {
    auto record = accessor();
    ASSERT_TRUE(record.has_value()) << name;
    EXPECT_EQ(record->info.name, name);
    EXPECT_EQ(record->info.size, std::int64_t(record->bytes.size())) << name;
    EXPECT_EQ(record->info.mode, 0666u);
    EXPECT_FALSE(record->info.isDir());
  }
  struct {
    std::string name;
    std::int64_t modTime;
  } times[] = {
      {"asset/index.html", 1515719987},    {"asset/filelist.html", 1515718244},
      {"asset/js/cookies.js", 1515719516}, {"asset/js/vexo.js", 1516160089},
      {"asset/css/vexo.css", 1515663598},  {"asset/js/qrcode.min.js", 1515663598},
  };
  for (const auto& t : times)
    EXPECT_EQ(table.at(t.name)().value().info.modTime, fromUnixSeconds(t.modTime)) << t.name;

  // The accessor pairs are named after the asset.
  EXPECT_EQ(assetIndexHtml().value().bytes, assetIndexHtmlBytes().value());
  EXPECT_EQ(assetBootstrap337BootstrapMinCss().value().info.name,
            "asset/bootstrap/3.3.7/bootstrap.min.css");
  EXPECT_TRUE(assetCssIe10ViewportBugWorkaroundCss().has_value());
  EXPECT_TRUE(assetIndexHtml().value().bytes.starts_with("<!DOCTYPE html>"));
}

TEST(WebAssetStore, AssetLooksUpByNameWithEitherSlash) {
  auto forward = Asset("asset/css/vexo.css");
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(Asset("asset\\css\\vexo.css").value(), *forward);
  // Names must match in full: a directory, an unknown name, a leading slash and the empty name all
  // fail, and the message repeats the name as given, backslash included.
  for (const char* name : {"asset/css", "asset\\nope", "/asset/index.html", ""})
    EXPECT_EQ(Asset(name).error(), std::string("Asset ") + name + " not found");
}

TEST(WebAssetStore, AssetDirListsChildrenOfDirectoriesOnly) {
  EXPECT_EQ(sorted(AssetDir("").value()), std::set<std::string>{"asset"});
  EXPECT_EQ(
      sorted(AssetDir("asset").value()),
      (std::set<std::string>{"bootstrap", "contact.html", "css", "donate.html", "filelist.html",
                             "images", "index.html", "jquery-confirm", "js"}));
  EXPECT_EQ(AssetDir("asset/js").value().size(), 8u);
  EXPECT_EQ(sorted(AssetDir("asset\\bootstrap").value()),
            (std::set<std::string>{"3.3.7", "fonts"}));
  EXPECT_EQ(AssetDir("asset/bootstrap/fonts").value().size(), 5u);
  // A file fails with the same message as an unknown name. Stray slashes are not cleaned up at
  // this level, unlike in the file system tests below.
  for (const char* name : {"asset/index.html", "/asset", "asset/", "asset//js", "nope"})
    EXPECT_EQ(AssetDir(name).error(), std::string("Asset ") + name + " not found");
}

// A store whose one file has a damaged stream.
std::expected<asset, std::string> brokenAccessor() {
  // Built on the first call and reused by later ones.
  static const Bytes data = [] {
    auto bytes = gzipOf("hello, world, hello, world");
    // size - 8 is the first CRC byte of the trailer, so the text inflates in full and the damage
    // shows only at the final check.
    bytes[bytes.size() - 8] ^= 0x55;
    return bytes;
  }();
  auto bytes = bindataRead(data, "asset/broken.txt");
  if (!bytes) return std::unexpected(bytes.error());
  return asset{*bytes, {"asset/broken.txt", 0, 0666, {}}};
}

TEST(WebAssetStore, CorruptAssetFailsToReadAndIsNotServed) {
  const AssetEntry entries[] = {{"asset/broken.txt", &brokenAccessor},
                                {"asset/index.html", &assetIndexHtml}};
  AssetStore store(entries);
  EXPECT_EQ(store.Asset("asset/broken.txt").error(),
            "Asset asset/broken.txt can't read by error: Read \"asset/broken.txt\": gzip: invalid "
            "checksum");
  // The store's detailed read error becomes NotExist here: from open() alone, a damaged asset
  // looks the same as an unknown one.
  auto fs = assetFS(store, {});
  auto opened = fs->open("/broken.txt");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, http::FsErrorKind::NotExist);
  EXPECT_EQ(opened.error().message, "file does not exist");
}

class WebAssetFs : public ::testing::Test {
 protected:
  std::shared_ptr<const http::FileSystem> fs = assetFS();

  // Uses EXPECT because ASSERT works only in functions returning void. A name that does not open
  // records a failure and yields null.
  std::unique_ptr<http::OpenFile> open(std::string_view name) {
    auto opened = fs->open(name);
    EXPECT_TRUE(opened.has_value()) << name;
    return opened ? std::move(*opened) : nullptr;
  }
};

TEST_F(WebAssetFs, OpensFilesWithTheirContent) {
  auto file = open("/index.html");
  ASSERT_TRUE(file);
  auto info = file->stat();
  const auto content = Asset("asset/index.html").value();
  EXPECT_EQ(info.name, "index.html");
  EXPECT_FALSE(info.isDir);
  EXPECT_EQ(info.size, content.size());
  // The file system reports 0644, not the 0666 that the store records.
  EXPECT_EQ(info.mode, 0644u);

  // Asks for ten bytes more than the file holds: reading past the end gives the short count, not
  // an error.
  std::string read(info.size + 10, '\0');
  EXPECT_EQ(file->readAt(0, read).value(), content.size());
  EXPECT_EQ(read.substr(0, content.size()), content);
  // The second argument is a length, as in substr, so this covers bytes 2 to 8.
  EXPECT_EQ(std::get<std::string>(file->slice(2, 7)), content.substr(2, 7));
  EXPECT_EQ(file->readDir(0).error().message, "not a directory");

  // Names reach the store cleaned and joined under "asset".
  EXPECT_EQ(open("/css/../js/./vexo.js")->stat().size, Asset("asset/js/vexo.js").value().size());
}

TEST_F(WebAssetFs, OpensDirectoriesWithTypedEntries) {
  auto root = open("/");
  ASSERT_TRUE(root);
  auto info = root->stat();
  EXPECT_EQ(info.name, "asset");
  EXPECT_TRUE(info.isDir);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(info.modTime, std::chrono::system_clock::time_point{});

  auto entries = root->readDir(-1).value();
  std::set<std::string> dirs, files;
  for (const auto& entry : entries) (entry.isDir ? dirs : files).insert(entry.name);
  EXPECT_EQ(dirs, (std::set<std::string>{"bootstrap", "css", "images", "jquery-confirm", "js"}));
  EXPECT_EQ(files,
            (std::set<std::string>{"contact.html", "donate.html", "filelist.html", "index.html"}));

  // Positive counts page through the entries and end with nothing, never an error.
  auto js = open("/js");
  // js has eight entries, and the opened object keeps its position: five, then the remaining
  // three, then none.
  EXPECT_EQ(js->readDir(5).value().size(), 5u);
  EXPECT_EQ(js->readDir(5).value().size(), 3u);
  EXPECT_TRUE(js->readDir(5).value().empty());
  // Zero asks for all that is left, which is nothing here after the paging; the freshly opened
  // directory below returns both its entries.
  EXPECT_TRUE(js->readDir(0).value().empty());
  EXPECT_EQ(open("/bootstrap/3.3.7")->readDir(0).value().size(), 2u);
}

TEST_F(WebAssetFs, UnknownNamesDoNotExist) {
  for (const char* name : {"/nope.txt", "/js/nope.js", "/index.html/x"}) {
    auto opened = fs->open(name);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error().kind, http::FsErrorKind::NotExist);
    EXPECT_EQ(opened.error().message, "file does not exist");
  }
}

TEST_F(WebAssetFs, ModificationTimeComesFromACopyUnderTheWorkingDirectory) {
  // Differs from the time on disk and from the recorded ones, so the result shows which source was
  // used.
  const auto defaultTime = std::chrono::system_clock::time_point{std::chrono::seconds{1234567890}};
  auto local = assetFS(assetStore(), defaultTime);
  // The fixture has a member called fs, but a name before :: is looked up among namespaces and
  // types only, so this is std::filesystem.
  const auto oldDir = fs::current_path();
  const vexo::testing::TempDir dir("vexo-asset-mtime");
  fs::create_directories(dir / "asset/js");
  // The temporary stream closes at the end of this statement. The time is set afterwards, since a
  // later write would change it again.
  std::ofstream(dir / "asset/js/vexo.js") << "on disk";
  const auto diskTime = std::chrono::system_clock::time_point{std::chrono::seconds{1600000000}};
  ASSERT_TRUE(vexo::testing::setModifiedTime(dir / "asset/js/vexo.js", 1600000000));

  // The copy has to be found during open(), because stat() is called only after the old directory
  // is back.
  fs::current_path(dir.path());
  auto withCopy = local->open("/js/vexo.js");
  auto withoutCopy = local->open("/js/cookies.js");
  // Comes before the next ASSERT, which could leave the test early, and before the temporary
  // directory goes away.
  fs::current_path(oldDir);

  ASSERT_TRUE(withCopy && withoutCopy);
  EXPECT_EQ((*withCopy)->stat().modTime, diskTime);
  // The content is still the embedded one.
  EXPECT_EQ((*withCopy)->stat().size, Asset("asset/js/vexo.js").value().size());
  // Without a copy on disk the given default is reported, not the time recorded in the store.
  EXPECT_EQ((*withoutCopy)->stat().modTime, defaultTime);
}

}  // namespace
}  // namespace vexo::web
