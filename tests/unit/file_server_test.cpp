/*
 * Tests how the file server turns a request for a name into a status, headers and body. Most tests
 * write files with a fixed modification time into a temporary directory, call serveFile on an
 * exchange built over a fake transport, and read the response left in that exchange; nothing is
 * sent. A second group swaps the disk for an in-memory file system, to produce errors, missing
 * times and far-off times at will. One test goes through the route handler instead, and so has to
 * run a coroutine on the transport's context.
 */
#include "http/file_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>

#include "fake_transport.hpp"
#include "file_times.hpp"
#include "core/platform_names.hpp"
#include "http/os_file_system.hpp"
#include "links.hpp"
#include "run_coroutine.hpp"
#include "temp_dir.hpp"

namespace vexo::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Headers = std::vector<std::pair<std::string, std::string>>;

// 1994-11-06 08:49:37.5 UTC; Last-Modified shows it without the fraction.
const system_clock::time_point kModTime = sys_seconds{seconds{784111777}} + milliseconds{500};
constexpr const char* kModDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second before kModDate, the smallest step an HTTP date can express.
constexpr const char* kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";

// The name goes to serveFile as written, with or without a leading slash; the query carries no
// question mark.
struct Request {
  std::string name;
  Headers headers = {};
  std::string query = {};
  bhttp::verb method = bhttp::verb::get;
};

// An exchange around one request; keeps the transport alive beside it.
struct Call {
  // Declared before the exchange, which is built on it, so that it is destroyed after it.
  testing::FakeTransport transport;
  std::unique_ptr<Exchange> ex;

  // The exchange sees the path under /shared while serveFile gets the bare name. A redirect
  // therefore has to be relative to be right for the client.
  explicit Call(const Request& request) {
    Exchange::Head head;
    head.method(request.method);
    head.target("/shared" + request.name);
    // Setting a field replaces an earlier one of the same name, so a header listed twice would
    // keep only its last value.
    for (const auto& [name, value] : request.headers) head.set(name, value);
    ex = std::make_unique<Exchange>(std::move(head), "/shared" + request.name, request.query,
                                    "127.0.0.1:1", transport, ServerLimits{});
  }
  Response& response() { return ex->response(); }
  // Gives an empty string for a missing header, which is how the tests below check that one was
  // not sent.
  std::string header(std::string_view name) {
    auto it = response().headers.find(name);
    return it == response().headers.end() ? "" : std::string(it->value());
  }
};

class FileServerTest : public ::testing::Test {
 protected:
  // Each test starts from the same two files; the directory sub must exist before a file can be
  // written into it.
  void SetUp() override {
    fs_ = std::make_unique<OsFileSystem>(root_.string());
    write("a.txt", "hello, world\n");
    fs::create_directories(root_ / "sub");
    write("sub/b.txt", "in sub\n");
  }

  void write(const std::string& name, const std::string& content,
             std::optional<system_clock::time_point> modTime = kModTime) {
    // The unnamed stream is closed at the end of this statement. The time has to be set after
    // that, as a later flush would change it again. Binary mode keeps line ends as they are, so
    // sizes and offsets agree on all platforms.
    std::ofstream(root_ / name, std::ios::binary) << content;
    if (modTime) setModTime(name, *modTime);
  }
  void setModTime(const std::string& name, system_clock::time_point time) {
    // Splits one nanosecond count into seconds and the rest: kModTime becomes 784111777 and
    // 500000000. Division rounds towards zero, so this suits times from 1970 on; the test with
    // older ones sets them directly.
    auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    ASSERT_TRUE(vexo::testing::setModifiedTime(root_ / name, ns / 1000000000, ns % 1000000000));
  }

  // The caller owns the exchange and with it the response, so a result used within one expression
  // may come straight from the returned pointer. A reference kept longer needs the pointer kept
  // too.
  std::unique_ptr<Call> serve(const Request& request) {
    auto call = std::make_unique<Call>(request);
    serveFile(*fs_, *call->ex, request.name);
    return call;
  }

  // Declared before the file system that is opened on it, so the file system goes first on
  // destruction.
  testing::TempDir root_{"vexo-files"};
  std::unique_ptr<OsFileSystem> fs_;
};

TEST_F(FileServerTest, RedirectsRelativeToTheRequestedPath) {
  write("sub/index.html", "<p>index</p>");
  struct Case {
    Request request;
    const char* location;
  };
  // A client resolves these against the path it asked for. From /shared/sub, "sub/" leads to
  // /shared/sub/; from /shared/a.txt/, which already counts as a directory, it takes "../a.txt" to
  // reach /shared/a.txt. The query must survive the redirect.
  const Case cases[] = {
      {{"/index.html"}, "./"},
      {{"/sub/index.html", {}, "x=1&y"}, "./?x=1&y"},
      {{"/nothing/index.html"}, "./"},  // decided before looking at the disk
      {{"/sub"}, "sub/"},
      {{"sub"}, "sub/"},
      {{"/sub", {}, "q=2"}, "sub/?q=2"},
      {{"/a/../sub"}, "sub/"},
      {{"/a.txt/"}, "../a.txt"},
      {{"/sub/b.txt/"}, "../b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.name);
    auto call = serve(c.request);
    EXPECT_EQ(call->response().status, bhttp::status::moved_permanently);
    EXPECT_EQ(call->header("Location"), c.location);
    EXPECT_TRUE(call->response().body.empty());
  }
}

TEST_F(FileServerTest, ServesAFileWithItsHeaders) {
  // All five spellings clean up to the same file. Leading ".." parts stop at the root instead of
  // climbing out of it.
  for (const char* name : {"/a.txt", "a.txt", "//a.txt", "/sub/../a.txt", "/../../a.txt"}) {
    SCOPED_TRACE(name);
    auto call = serve({name});
    auto& res = call->response();
    EXPECT_EQ(res.status, bhttp::status::ok);
    EXPECT_EQ(call->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(call->header("Last-Modified"), kModDate);
    EXPECT_EQ(call->header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.bodyText(), "hello, world\n");
  }
  EXPECT_EQ(serve({"//sub//b.txt"})->response().bodyText(), "in sub\n");
}

TEST_F(FileServerTest, LargeFilesGoOutAsOneSliceOfTheFile) {
  std::string big(200 * 1024, 'x');
  write("big.txt", big);
  auto call = serve({"/big.txt"});
  auto& res = call->response();
  // The body must refer to the file rather than hold its 200 KiB in memory, and must not be cut
  // into several pieces.
  ASSERT_EQ(res.body.size(), 1u);
  const auto* slice = std::get_if<FileSlice>(&res.body.front());
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(slice->offset, 0u);
  EXPECT_EQ(slice->length, big.size());
}

TEST_F(FileServerTest, DirectoryWithIndexServesIt) {
  write("sub/index.html", "<p>index</p>");
  for (const char* name : {"/sub/", "/sub//"}) {
    auto call = serve({name});
    EXPECT_EQ(call->response().status, bhttp::status::ok) << name;
    EXPECT_EQ(call->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(call->response().bodyText(), "<p>index</p>");
  }
  // An "index.html" that is a directory does not count.
  fs::create_directories(root_ / "odd/index.html");
  // With no index file to serve, the answer is a listing, where the directory shows up with a
  // trailing slash.
  EXPECT_NE(serve({"/odd/"})->response().bodyText().find("<a href=\"index.html/\">"),
            std::string::npos);
}

TEST_F(FileServerTest, ListsDirectoriesSortedAndEscaped) {
  fs::create_directories(root_ / "list/sub");
  // In the order listed, with the line each gives. Names that Windows keeps out of its own
  // (<>:") are made only where the platform takes them.
  struct Entry {
    std::string name;
    std::string line;
  };
  // The link and the visible text are escaped differently: "<" becomes %3C in the link but an
  // entity in the text, while "&" is an entity in both. "a:b" gets "./" in front, as a client
  // would otherwise read "a:" as a URL scheme.
  const Entry files[] = {
      {"100%", "<a href=\"100%25\">100%</a>\n"},
      {"a&b", "<a href=\"a&amp;b\">a&amp;b</a>\n"},
      {"a&b<\"c>", "<a href=\"a&amp;b%3C%22c%3E\">a&amp;b&lt;&#34;c&gt;</a>\n"},
      {"a:b", "<a href=\"./a:b\">a:b</a>\n"},
      {"x y", "<a href=\"x%20y\">x y</a>\n"},
      {"x#y", "<a href=\"x%23y\">x#y</a>\n"},
  };
  // Keyed by the bare name, without the slash that directories show, because that is what the
  // listing is sorted by.
  std::map<std::string, std::string> lines{{"sub", "<a href=\"sub/\">sub/</a>\n"}};
  for (const auto& file : files) {
    // Skipping here leaves out both the file and its expected line, so the comparison of the whole
    // body still holds.
    if (!core::isNativeName(file.name)) continue;
    write("list/" + file.name, "");
    lines[file.name] = file.line;
  }
  // A link is listed as what it opens, one that leads nowhere as a file.
  if (testing::makeLink("sub", root_ / "list/link") &&
      testing::makeLink("nowhere", root_ / "list/dangling", false)) {
    // The target "sub" is relative to the link's own directory, so it means list/sub, and the link
    // is listed with a slash like a directory.
    lines["link"] = "<a href=\"link/\">link/</a>\n";
    lines["dangling"] = "<a href=\"dangling\">dangling</a>\n";
  }
  // Comes after all entries are made, since adding one changes the directory's own modification
  // time.
  setModTime("list", kModTime);

  auto call = serve({"/list/"});
  EXPECT_EQ(call->response().status, bhttp::status::ok);
  EXPECT_EQ(call->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(call->header("Last-Modified"), kModDate);
  // Ranges are offered for files only, not for a generated listing.
  EXPECT_EQ(call->header("Accept-Ranges"), "");
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [name, line] : lines) body += line;  // sorted by bytes, as the map is
  body += "</pre>\n";
  EXPECT_EQ(call->response().bodyText(), body);
}

TEST_F(FileServerTest, MissingPathsAre404) {
  // The second name looks for something below a regular file, which must count as missing and not
  // as a server error.
  for (const char* name : {"/nope.txt", "/a.txt/more", "/nope/"}) {
    auto call = serve({name});
    EXPECT_EQ(call->response().status, bhttp::status::not_found) << name;
    EXPECT_EQ(call->response().bodyText(), "404 page not found\n");
    EXPECT_EQ(call->header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(FileServerTest, ContentTypeFromExtensionElseSniffed) {
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  // A known extension decides, whatever its case and whatever the content; only without one is the
  // content looked at. The blob is built with an explicit length because its first byte is zero,
  // which would otherwise end the string at once.
  const Case cases[] = {
      {"page.html", "plain words", "text/html; charset=utf-8"},
      {"STYLE.CSS", "", "text/css; charset=utf-8"},
      {"app.js", "", "text/javascript; charset=utf-8"},
      {"pic.png", "not really a png", "image/png"},
      {"noext", "<html><body>", "text/html; charset=utf-8"},
      {"data.unknownext", "\x89PNG\r\n\x1a\n", "image/png"},
      {"blob", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    write(c.name, c.content);
    auto call = serve({std::string("/") + c.name});
    EXPECT_EQ(call->header("Content-Type"), c.want) << c.name;
    EXPECT_EQ(call->response().bodyText(), c.content) << c.name;
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  struct Case {
    const char* label;
    Headers headers;
    bhttp::status want;
    bhttp::verb method = bhttp::verb::get;
  };
  using S = bhttp::status;
  // The file's time has half a second that no HTTP date can carry, so it must be cut to whole
  // seconds before comparing; otherwise 37.5 would count as later than 37. A star matches because
  // the file exists, while none of the tags used here does. Tag conditions override their date
  // counterparts, a date that cannot be parsed is ignored, and If-Range with anything but the
  // exact date turns the range request into a full answer.
  const Case cases[] = {
      {"modified since the same second", {{"If-Modified-Since", kModDate}}, S::not_modified},
      {"modified since, RFC 850 form",
       {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       S::not_modified},
      {"modified since, asctime form",
       {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}},
       S::not_modified},
      {"modified since earlier", {{"If-Modified-Since", kEarlier}}, S::ok},
      {"modified since, bad date", {{"If-Modified-Since", "soon"}}, S::ok},
      {"none-match star", {{"If-None-Match", "*"}}, S::not_modified},
      {"none-match star, not GET",
       {{"If-None-Match", "*"}},
       S::precondition_failed,
       bhttp::verb::post},
      {"none-match tag overrides modified-since",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModDate}},
       S::ok},
      {"match star", {{"If-Match", "*"}}, S::ok},
      {"match star in a list", {{"If-Match", "\"x\", *"}}, S::ok},
      {"match tag", {{"If-Match", "\"x\""}}, S::precondition_failed},
      {"match garbage", {{"If-Match", "garbage"}}, S::precondition_failed},
      {"unmodified since earlier", {{"If-Unmodified-Since", kEarlier}}, S::precondition_failed},
      {"unmodified since the same second", {{"If-Unmodified-Since", kModDate}}, S::ok},
      {"unmodified since, bad date", {{"If-Unmodified-Since", "never"}}, S::ok},
      {"match star overrides unmodified-since",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}},
       S::ok},
      {"failed match wins over none-match",
       {{"If-Match", "\"x\""}, {"If-None-Match", "*"}},
       S::precondition_failed},
      {"if-range date kept", {{"Range", "bytes=0-1"}, {"If-Range", kModDate}}, S::partial_content},
      {"if-range other date", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}}, S::ok},
      {"if-range tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, S::ok},
      {"if-range without range", {{"If-Range", kModDate}}, S::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The empty string is the query, given only to reach the method behind it.
    auto call = serve({"/a.txt", c.headers, "", c.method});
    auto& res = call->response();
    EXPECT_EQ(res.status, c.want);
    // Sent with every outcome, including the answers without a body.
    EXPECT_EQ(call->header("Last-Modified"), kModDate);
    if (c.want == S::not_modified || c.want == S::precondition_failed) {
      EXPECT_TRUE(res.body.empty());
      EXPECT_EQ(call->header("Content-Type"), "");
    }
  }
  // Directory listings honour If-Modified-Since too.
  setModTime("sub", kModTime);
  // There is no index file in sub here, so this request is answered as a listing.
  auto dir = serve({"/sub/", {{"If-Modified-Since", kModDate}}});
  EXPECT_EQ(dir->response().status, bhttp::status::not_modified);
  EXPECT_EQ(dir->header("Last-Modified"), kModDate);
  EXPECT_TRUE(dir->response().body.empty());
}

TEST_F(FileServerTest, LastModifiedForEveryTimeTheFileSystemHolds) {
  struct Case {
    timespec time;
    const char* date;
    const char* secondBefore;
  };
  // The first time is half a second before 1970: second -1 plus 500000000 nanoseconds. It must
  // round down to 23:59:59; rounding towards zero would give the first second of 1970.
  const Case cases[] = {
      {{-1, 500000000}, "Wed, 31 Dec 1969 23:59:59 GMT", "Wed, 31 Dec 1969 23:59:58 GMT"},
      {{-315619200, 0}, "Fri, 01 Jan 1960 00:00:00 GMT", "Thu, 31 Dec 1959 23:59:59 GMT"},
      // Past 2262, where a nanosecond count overflows.
      {{10413792000, 0}, "Mon, 01 Jan 2300 00:00:00 GMT", "Sun, 31 Dec 2299 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    write("t.txt", "time");
    // Replaces the time that write has just set, passing seconds and nanoseconds apart so that the
    // year 2300 never goes through a single 64-bit nanosecond count.
    ASSERT_TRUE(vexo::testing::setModifiedTime(root_ / "t.txt", c.time.tv_sec, c.time.tv_nsec));
    auto plain = serve({"/t.txt"});
    EXPECT_EQ(plain->header("Last-Modified"), c.date);
    EXPECT_EQ(serve({"/t.txt", {{"If-Modified-Since", c.date}}})->response().status,
              bhttp::status::not_modified);
    // One second less than the shown date must already count as older than the file.
    EXPECT_EQ(serve({"/t.txt", {{"If-Modified-Since", c.secondBefore}}})->response().status,
              bhttp::status::ok);
    EXPECT_EQ(serve({"/t.txt", {{"If-Unmodified-Since", c.secondBefore}}})->response().status,
              bhttp::status::precondition_failed);
  }
}

TEST_F(FileServerTest, ByteRanges) {
  write("digits.txt", "0123456789");
  struct Case {
    const char* range;
    bhttp::status want;
    const char* contentRange;
    const char* body;
    bhttp::verb method = bhttp::verb::get;
  };
  using S = bhttp::status;
  // For ten bytes, "-3" means the last three, 7 to 9, and "8-" is cut at the last byte, 9. A start
  // past the end gives 416 with only the size, but a reversed range or another unit is ignored and
  // the whole file sent. Ranges that overlap or touch merge: 4-5, 0-1 and 2-3 become 0-5, a plain
  // partial answer without multipart. Range applies to GET, not to POST.
  const Case cases[] = {
      {"bytes=2-4", S::partial_content, "bytes 2-4/10", "234"},
      {"bytes=-3", S::partial_content, "bytes 7-9/10", "789"},
      {"bytes=8-", S::partial_content, "bytes 8-9/10", "89"},
      {"bytes=20-", S::range_not_satisfiable, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=4-2", S::ok, "", "0123456789"},
      {"lines=1-2", S::ok, "", "0123456789"},
      {"bytes=0-,0-", S::partial_content, "bytes 0-9/10", "0123456789"},
      {"bytes=4-5,0-1,2-3", S::partial_content, "bytes 0-5/10", "012345"},
      {"bytes=2-4", S::ok, "", "0123456789", bhttp::verb::post},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto call = serve({"/digits.txt", {{"Range", c.range}}, "", c.method});
    EXPECT_EQ(call->response().status, c.want);
    EXPECT_EQ(call->header("Content-Range"), c.contentRange);
    EXPECT_EQ(call->response().bodyText(), c.body);
  }
  // Empty files have no byte to satisfy any range.
  write("empty.txt", "");
  EXPECT_EQ(serve({"/empty.txt", {{"Range", "bytes=0-"}}})->header("Content-Range"), "bytes */0");
}

TEST_F(FileServerTest, SeveralRangesMakeAMultipartBodyOfTextAndSlices) {
  write("digits.txt", "0123456789");
  // Bytes 2 to 6 lie between the two ranges, so they cannot merge. The space after the comma must
  // be accepted.
  auto call = serve({"/digits.txt", {{"Range", "bytes=0-1, 7-"}}});
  auto& res = call->response();
  EXPECT_EQ(res.status, bhttp::status::partial_content);
  std::smatch match;
  const std::string type = call->header("Content-Type");
  ASSERT_TRUE(
      std::regex_match(type, match, std::regex("multipart/byteranges; boundary=([0-9a-f]{30})")));
  // The boundary is not known in advance, so it is taken from the header and must be the one used
  // in the body.
  const std::string b = match[1];
  EXPECT_EQ(res.bodyText(), "--" + b +
                                "\r\nContent-Range: bytes 0-1/10\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n\r\n01"
                                "\r\n--" +
                                b +
                                "\r\nContent-Range: bytes 7-9/10\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n\r\n789"
                                "\r\n--" +
                                b + "--\r\n");
  // Part header, slice, part header, slice, closing boundary: the file's bytes stay slices even
  // between pieces of text.
  ASSERT_EQ(res.body.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<FileSlice>(res.body[1]));
  EXPECT_TRUE(std::holds_alternative<FileSlice>(res.body[3]));
}

// GCC 12 at -O3 (mingw-w64's) takes the braced entries below, moved into the map, for strings
// destroyed uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// A file system in memory, to reach the answers a real directory cannot produce on demand.
class MemoryFileSystem final : public FileSystem {
 public:
  // The size in info is not derived from the content, so whoever fills an entry has to keep the
  // two in step. An error in readDirError lets the open succeed and the listing fail.
  struct Entry {
    FileInfo info;
    std::string content;
    std::optional<FsError> readDirError;
  };
  // The transparent comparison lets open look up a string_view without building a string.
  std::map<std::string, Entry, std::less<>> entries;
  // When set, every open fails with it, whatever entries holds.
  std::optional<FsError> openError;

  std::expected<std::unique_ptr<OpenFile>, FsError> open(std::string_view name) const override {
    if (openError) return std::unexpected(*openError);
    auto it = entries.find(name);
    if (it == entries.end()) return std::unexpected(FsError{FsErrorKind::NotExist, "missing"});
    // The open file works on its own copy of the entry, so it does not depend on the map
    // afterwards.
    return std::make_unique<File>(it->second);
  }

 private:
  class File final : public OpenFile {
   public:
    explicit File(Entry entry) : entry_(std::move(entry)) {}
    FileInfo stat() const override { return entry_.info; }
    // Names no children even if entries has some below this directory; tests use it for the error
    // alone.
    std::expected<std::vector<FileInfo>, FsError> readDir(int) override {
      if (entry_.readDirError) return std::unexpected(*entry_.readDirError);
      return std::vector<FileInfo>{};
    }
    std::expected<std::size_t, FsError> readAt(std::uint64_t offset,
                                               std::span<char> into) override {
      // Near the end this gives fewer bytes than asked for, and none exactly at the end. An offset
      // beyond the end makes substr throw.
      auto part = std::string_view(entry_.content).substr(offset, into.size());
      std::copy(part.begin(), part.end(), into.begin());
      return part.size();
    }
    // Returns the bytes themselves as a string, so bodies from this file system hold text pieces
    // where the disk tests find a FileSlice.
    BodyPiece slice(std::uint64_t offset, std::uint64_t length) override {
      return entry_.content.substr(offset, length);
    }

   private:
    Entry entry_;
  };
};

TEST(FileServerErrorsTest, FileSystemErrorsBecomePlainAnswers) {
  struct Case {
    FsErrorKind kind;
    bhttp::status status;
    const char* body;
  };
  const Case cases[] = {
      {FsErrorKind::NotExist, bhttp::status::not_found, "404 page not found\n"},
      {FsErrorKind::Permission, bhttp::status::forbidden, "403 Forbidden\n"},
      {FsErrorKind::Other, bhttp::status::internal_server_error, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem memory;
    // The detail "boom" must not reach the client: the expected bodies are fixed texts chosen by
    // the kind of error.
    memory.openError = FsError{c.kind, "boom"};
    Call call({"/x"});
    serveFile(memory, *call.ex, "/x");
    EXPECT_EQ(call.response().status, c.status);
    EXPECT_EQ(call.response().bodyText(), c.body);
    EXPECT_EQ(call.header("X-Content-Type-Options"), "nosniff");
  }

  MemoryFileSystem memory;
  // Stored without the trailing slash of the request. No index file is in the map, so the server
  // goes on to list the directory, and there meets the error.
  memory.entries["/d"] = {
      {"d", true, 0, 0755, floor<seconds>(kModTime)}, "", FsError{FsErrorKind::Other, "io"}};
  Call call({"/d/"});
  serveFile(memory, *call.ex, "/d/");
  EXPECT_EQ(call.response().status, bhttp::status::internal_server_error);
  EXPECT_EQ(call.response().bodyText(), "Error reading directory\n");
}

TEST(FileServerMemoryTest, InMemoryFilesWithoutTimeServeBytesAndNoLastModified) {
  auto memory = std::make_shared<MemoryFileSystem>();
  // The empty braces at the end of info leave the modification time unset, which must suppress
  // Last-Modified rather than show some default date.
  memory->entries["/"] = {{"asset", true, 0, 0755, {}}, "", std::nullopt};
  memory->entries["/index.html"] = {{"index.html", false, 5, 0644, {}}, "<b>hi", std::nullopt};

  // Through the route handler, as the router calls it.
  Call call({"/"});
  // The handler is given nothing but the exchange, so the path to serve has to be placed in its
  // parameters, as a matched route would do.
  call.ex->params().add("filepath", "/");
  auto handler = fileServerHandler(memory);
  // The handler returns a coroutine, which does nothing until it is run to its end on the
  // transport's own context.
  testing::runCoroutine(call.transport.context(), handler(*call.ex));

  EXPECT_EQ(call.response().status, bhttp::status::ok);
  EXPECT_EQ(call.header("Last-Modified"), "");
  EXPECT_EQ(call.header("Content-Type"), "text/html; charset=utf-8");
  ASSERT_EQ(call.response().body.size(), 1u);
  EXPECT_EQ(std::get<std::string>(call.response().body.front()), "<b>hi");
}

TEST(FileServerMemoryTest, TimesWithoutAnHttpDateSendNoLastModified) {
  // The first value is the first second of the year 10000, one past the latest date with a
  // four-digit year. The second is the largest count there is, where converting to a finer unit or
  // adding to it would overflow.
  for (auto seconds : {std::int64_t{253402300800}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(seconds);
    // No disk file system here holds such times; the server must cope with any it reports.
    MemoryFileSystem timed;
    timed.entries["/t.txt"] = {
        {"t.txt", false, 4, 0644, FileTime{std::chrono::seconds{seconds}}}, "time", std::nullopt};
    Call plain({"/t.txt"});
    serveFile(timed, *plain.ex, "/t.txt");
    EXPECT_EQ(plain.response().status, bhttp::status::ok);
    EXPECT_EQ(plain.header("Last-Modified"), "");
    // Dates still compare: the file changed after any date a client can send.
    Call since({"/t.txt", {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}});
    serveFile(timed, *since.ex, "/t.txt");
    EXPECT_EQ(since.response().status, bhttp::status::ok);
    // The opposite condition has to fail for the same reason: the file is newer than the latest
    // date that can be written.
    Call unmodified({"/t.txt", {{"If-Unmodified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}});
    serveFile(timed, *unmodified.ex, "/t.txt");
    EXPECT_EQ(unmodified.response().status, bhttp::status::precondition_failed);
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace vexo::http
