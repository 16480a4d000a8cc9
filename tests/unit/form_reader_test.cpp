/*
 * Feeds hand-built requests through a fake transport into readForm and checks the Form that comes
 * back: the order of query and body values, the size and memory limits, the spilling of file parts
 * to disk, and the refusals left on the exchange. A Request says which bytes arrive and how, Call
 * joins it to an Exchange, and read() runs the coroutine to its end. Multipart bodies are put
 * together from value(), file() and a closing kClose. The form is held by the exchange's slot as
 * well as by the returned pointer, so a test that wants its memory or files released must drop
 * both.
 */
#include "http/form_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/limits.hpp"
#include "core/posix_io.hpp"
#include "fake_transport.hpp"
#include "run_coroutine.hpp"
#include "temp_dir.hpp"

namespace vexo::http {
namespace {

namespace fs = std::filesystem;
using bhttp::verb;

// The cases fill this by position, for example {verb::post, kUrlEncoded, "q=1", body, 3, 5}, so
// reordering fields or inserting one in the middle changes what the cases mean. Add new fields at
// the end, with a default.
struct Request {
  verb method = verb::post;
  std::string contentType;
  std::string query;
  std::string body;
  std::size_t piece = 7;
  // When set, the connection is lost at this offset of the body; when empty, the whole body
  // arrives.
  std::optional<std::size_t> failAt = {};
  // Sent as it stands and not compared with the body, so that a case can declare a length its body
  // does not have. Empty leaves the header out.
  std::string contentLength = {};
};

// One request on a fake connection.
struct Call {
  // Must be declared before ex, whose constructor takes a reference to it: members are built in
  // this order and destroyed in the reverse.
  testing::FakeTransport transport;
  Exchange ex;

  // Some tests pass a temporary Request that is gone before read() runs, so no member may keep a
  // reference to r.
  explicit Call(const Request& r)
      : transport({r.body, r.piece, r.failAt}),
        ex(head(r), "/do", r.query, "127.0.0.1:1", transport, ServerLimits{}) {}

  // Static because it runs in the initializer list, before the object is complete. An empty string
  // means that the header is absent, not that it is present with an empty value.
  static Exchange::Head head(const Request& r) {
    Exchange::Head h;
    h.method(r.method);
    if (!r.contentType.empty()) h.set(bhttp::field::content_type, r.contentType);
    if (!r.contentLength.empty()) h.set(bhttp::field::content_length, r.contentLength);
    return h;
  }

  // May be called again on the same Call, which is how a test sees what a second readForm on one
  // exchange returns.
  std::shared_ptr<Form> read(FormOptions options = {}) {
    return testing::runCoroutine(transport.context(), readForm(ex, options));
  }
};

// The Call ends on return, so the form outlives its exchange and transport. Tests that look at the
// refusal or at the bytes consumed need a Call of their own.
std::shared_ptr<Form> readOnce(const Request& r, FormOptions options = {}) {
  Call call(r);
  return call.read(std::move(options));
}

// The boundary must stay the same as in the "--XyZ" that value(), file() and kClose write.
constexpr const char* kMultipart = "multipart/form-data; boundary=XyZ";
constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";

// value("a", "1") gives a delimiter line, the header line, an empty line and "1\r\n". The last
// line break belongs to the delimiter that follows, so the content is one byte long, not three.
std::string value(std::string_view name, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(content) + "\r\n";
}
// The filename parameter is what sets a file part apart from a value. Names go in unescaped, so
// backslashes reach the reader as they are.
std::string file(std::string_view name, std::string_view fileName, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(fileName) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}
constexpr std::string_view kClose = "--XyZ--\r\n";

// Reads on from the number of bytes already gathered, so a step of 4 needs at least four reads for
// 13 bytes and exercises offsets other than 0. An error ends the loop just as the end of the file
// does, and shows up as content that is too short.
std::string contentOf(const FormFile& f, std::size_t step) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto got = f.readAt(out.size(), buf);
    if (!got || *got == 0) return out;
    out.append(buf.data(), *got);
  }
}

using Values = std::vector<std::pair<std::string, std::string>>;

TEST(FormReaderTest, OrdersBodyAndQueryValuesAndReadsBodiesOnlyWhereTheyCount) {
  struct Case {
    std::string label;
    Request request;
    Values values;  // in order
    bool bodyRead;
  };
  // In the first body, "b=%zz" is dropped for its broken escape without failing the rest, "+"
  // turns into a space, ";" does not separate pairs, "&&" adds nothing, "k" has an empty value and
  // "=e" an empty name.
  const Case cases[] = {
      {"URL-encoded POST body before the query",
       {verb::post, kUrlEncoded, "a=query&q=%41", "a=body&b=%zz&c=x+y;z=1&&k&=e"},
       {{"a", "body"}, {"c", "x y;z=1"}, {"k", ""}, {"", "e"}, {"a", "query"}, {"q", "A"}},
       true},
      {"POST with a charset parameter",
       {verb::post, "Application/X-WWW-Form-URLEncoded; charset=UTF-8", "", "a=1"},
       {{"a", "1"}},
       true},
      {"PUT leaves a URL-encoded body unread",
       {verb::put, kUrlEncoded, "q=1", "a=body"},
       {{"q", "1"}},
       false},
      {"GET leaves a URL-encoded body unread",
       {verb::get, kUrlEncoded, "q=1", "a=body"},
       {{"q", "1"}},
       false},
      {"other body types are not forms",
       {verb::post, "text/plain", "q=1", "a=body"},
       {{"q", "1"}},
       false},
      {"query before a multipart body, read even for DELETE",
       {verb::delete_, kMultipart, "a=query",
        value("a", "multi") + value("m", "mv") + std::string(kClose)},
       {{"a", "query"}, {"a", "multi"}, {"m", "mv"}},
       true},
  };
  for (const auto& c : cases) {
    Call call(c.request);
    auto form = call.read();
    ASSERT_TRUE(form) << c.label;
    EXPECT_EQ(form->values(), c.values) << c.label;
    EXPECT_FALSE(form->bodyFailed()) << c.label;
    // The values alone cannot tell a body that was left unread from one that was read and ignored;
    // the transport's count can.
    EXPECT_EQ(call.transport.consumed() > 0, c.bodyRead) << c.label;
    // Where a name occurs twice, value() gives the first. So "a" is "body" in the URL-encoded POST
    // but "query" in the multipart DELETE, where the query comes first.
    if (!c.values.empty()) {
      EXPECT_EQ(form->value(c.values.front().first), c.values.front().second) << c.label;
    }
    // An absent name and an empty value look the same through value(); only values() tells them
    // apart.
    EXPECT_EQ(form->value("absent"), "");
  }

  Call call({verb::post, kUrlEncoded, "a=query&b=2", "a=body"});
  // This body would count for readForm, yet queryOnlyForm must leave it on the connection.
  auto queryOnly = queryOnlyForm(call.ex);
  EXPECT_EQ(queryOnly->values(), (Values{{"a", "query"}, {"b", "2"}}));
  EXPECT_EQ(call.transport.consumed(), 0u);
}

TEST(FormReaderTest, ReadsTheBodyOnceWhateverTheOptions) {
  Call call({verb::post, kMultipart, "", file("f", "a", "0123456789") + std::string(kClose)});
  auto first = call.read();
  ASSERT_TRUE(first->file("f"));
  EXPECT_TRUE(first->file("f")->inMemory());
  // With no memory and no usable spill directory, a second parse could not keep the ten bytes.
  // Getting the same pointer back shows that the slot answered and that the options of the first
  // call stand.
  auto again = call.read({.spillDir = "/nonexistent", .memoryBudget = 0});
  EXPECT_EQ(again, first);
  EXPECT_EQ(call.ex.formSlot(), first);
}

TEST(FormReaderTest, UrlEncodedBodyLimit) {
  // Where a form may carry files, a URL-encoded body is still held whole: it has a cap of its own.
  const std::string atLimit = "k=" + std::string(limits::kMaxUrlEncodedBytes - 2, 'v');
  // "k=" takes two bytes, so atLimit is exactly as long as the limit and this is one byte past it.
  const std::string overLimit = atLimit + "v";
  struct Case {
    Request request;
    bool failed;
  };
  // The third case goes over by its declared length as well. The last loses the connection at byte
  // 5 of 7, after "a=1&b": even the complete pair "a=1" must not be handed out.
  const Case cases[] = {
      {{verb::post, kUrlEncoded, "q=1", atLimit, 64 * 1024}, false},
      {{verb::post, kUrlEncoded, "q=1", overLimit, 64 * 1024}, true},
      {{verb::post, kUrlEncoded, "q=1", overLimit, 64 * 1024, {}, std::to_string(overLimit.size())},
       true},
      {{verb::post, kUrlEncoded, "q=1", "a=1&b=2", 3, 5}, true},
  };
  for (const auto& c : cases) {
    Call call(c.request);
    auto form = call.read(fileFormOptions("", ServerLimits{}));
    EXPECT_EQ(form->bodyFailed(), c.failed) << c.request.body.size();
    EXPECT_EQ(form->value("q"), "1");
    EXPECT_EQ(form->value("k").size(), c.failed ? 0 : limits::kMaxUrlEncodedBytes - 2);
    EXPECT_EQ(form->values().size(), c.failed ? 1u : 2u);
    // Here an oversized body only marks the form as failed. The query stays usable and no refusal
    // is set, unlike for the small forms below.
    EXPECT_EQ(call.ex.refusal(), nullptr);
  }
}

// Forms that carry no file are small: a larger body is refused with 413, before it is read when
// its length is declared, and nothing of the request is acted on, not even the query.
TEST(FormReaderTest, SmallFormsAreRefusedPastTheirLimit) {
  const std::string atLimit = "k=" + std::string(limits::kMaxPlainFormBytes - 2, 'v');
  // The content alone is as long as the limit, so the delimiters and headers around it take the
  // body over.
  const std::string multipartOver =
      value("v", std::string(limits::kMaxPlainFormBytes, 'x')) + std::string(kClose);
  // One over the limit is enough, as the header alone decides. The text/plain case sends the same
  // header with a one-byte body, to show that the limit is not applied where no form body would be
  // read.
  const std::string declaredOver = std::to_string(limits::kMaxPlainFormBytes + 1);
  struct Case {
    std::string label;
    Request request;
    bool refused;
    bool bodyRead;
  };
  const Case cases[] = {
      {"URL-encoded at the limit",
       {verb::post, kUrlEncoded, "q=1", atLimit, 64 * 1024},
       false,
       true},
      {"URL-encoded one byte over, streamed",
       {verb::post, kUrlEncoded, "q=1", atLimit + "v", 64 * 1024},
       true,
       true},
      {"multipart over, streamed",
       {verb::post, kMultipart, "q=1", multipartOver, 64 * 1024},
       true,
       true},
      {"multipart over, declared",
       {verb::delete_, kMultipart, "q=1", multipartOver, 64 * 1024, {}, declaredOver},
       true,
       false},
      {"declared over, but no form body",
       {verb::post, "text/plain", "q=1", "x", 1, {}, declaredOver},
       false,
       false},
  };
  for (const auto& c : cases) {
    Call call(c.request);
    auto form = call.read();
    // Zero for the declared case shows that the refusal came before any of the body was read.
    EXPECT_EQ(call.transport.consumed() > 0, c.bodyRead) << c.label;
    if (!c.refused) {
      EXPECT_EQ(call.ex.refusal(), nullptr) << c.label;
      EXPECT_EQ(form->value("q"), "1") << c.label;
      continue;
    }
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(call.ex.refusal(), nullptr) << c.label;
    EXPECT_EQ(call.ex.refusal()->status, bhttp::status::payload_too_large) << c.label;
    EXPECT_TRUE(form->bodyFailed()) << c.label;
    EXPECT_TRUE(form->values().empty()) << c.label;
  }
  // The same body is fine where files are expected.
  Call upload({verb::post, kMultipart, "q=1", multipartOver, 64 * 1024, {}, declaredOver});
  auto form = upload.read(fileFormOptions("", ServerLimits{}));
  EXPECT_EQ(upload.ex.refusal(), nullptr);
  EXPECT_EQ(form->value("v").size(), limits::kMaxPlainFormBytes);
}

// Memory for forms is shared by the whole process: values that do not fit are refused with 503,
// file content that does not fit spills, and a form gives its share back when it ends.
TEST(FormReaderTest, ProcessMemoryBudgetBoundsEveryFormTogether) {
  MemoryBudget budget(64);
  FormOptions options = fileFormOptions("", ServerLimits{});
  // Forms give their share back to this budget when they end, so it has to outlive them. It is
  // declared before the calls and is therefore destroyed after them.
  options.memory = &budget;

  Call first({verb::post, kMultipart, "", value("a", std::string(40, 'a')) + std::string(kClose)});
  auto held = first.read(options);
  EXPECT_EQ(held->value("a").size(), 40u);
  // Only the 40 bytes of content are charged, not the headers or delimiters: 64 - 40 = 24.
  EXPECT_EQ(budget.left(), 24u);

  Call second(
      {verb::post, kMultipart, "q=1", value("b", std::string(30, 'b')) + std::string(kClose)});
  auto refused = second.read(options);
  ASSERT_NE(second.ex.refusal(), nullptr);
  EXPECT_EQ(second.ex.refusal()->status, bhttp::status::service_unavailable);
  EXPECT_EQ(second.ex.refusal()->headers["Retry-After"], "5");
  EXPECT_TRUE(refused->values().empty());
  // The 30 bytes did not fit into 24. Whatever was taken while trying is already back, although
  // the refused form is still alive.
  EXPECT_EQ(budget.left(), 24u);

  Call third({verb::post, kMultipart, "",
              file("f", "f", std::string(30, 'f')) + value("c", "c") + std::string(kClose)});
  auto spilled = third.read(options);
  ASSERT_TRUE(spilled->file("f"));
  // The 30 bytes of the file do not fit into the 24 left either, but file content can go to disk,
  // and the one-byte value after it still finds room.
  EXPECT_FALSE(spilled->file("f")->inMemory());
  EXPECT_EQ(contentOf(*spilled->file("f"), 8), std::string(30, 'f'));
  EXPECT_EQ(spilled->value("c"), "c");

  // Both owners of each form must let go before its share returns. The second call holds nothing,
  // so it need not be cleared.
  held.reset();
  first.ex.formSlot().reset();
  spilled.reset();
  third.ex.formSlot().reset();
  EXPECT_EQ(budget.left(), 64u);
}

TEST(FormReaderTest, FirstValueAndFirstFileOfAFieldWin) {
  auto body = value("v", "one") + file("f", "C:\\x\\first &#+% .txt", "first content") +
              value("v", "two") + file("f", "second", "second content") + file("e", "empty", "") +
              std::string(kClose);
  // In pieces of one byte, every delimiter and header is split across reads.
  auto form = readOnce({verb::post, kMultipart, "", body, 1});
  ASSERT_FALSE(form->bodyFailed());
  EXPECT_EQ(form->value("v"), "one");
  const FormFile* f = form->file("f");
  ASSERT_TRUE(f);
  // The name is kept whole: no path is stripped and neither "%" nor "+" is decoded.
  EXPECT_EQ(f->fileName, "C:\\x\\first &#+% .txt");
  EXPECT_EQ(f->contentType, "application/octet-stream");
  EXPECT_EQ(f->size, 13u);
  EXPECT_EQ(contentOf(*f, 4), "first content");
  const FormFile* e = form->file("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(contentOf(*e, 4), "");
  EXPECT_EQ(form->file("v"), nullptr);
}

TEST(FormReaderTest, UnreadableMultipartBodiesYieldOnlyTheQuery) {
  const std::string good = value("a", "1") + file("f", "x", "data") + std::string(kClose);
  // The closing delimiter takes 9 bytes and the line break before it 2, so a loss 12 bytes from
  // the end falls inside "data". The last three have no boundary, one of 71 characters where MIME
  // allows 70, and an unclosed quote.
  const Request cases[] = {
      {verb::post, kMultipart, "q=1",
       value("a", "1") + file("f", "x", "data")},                  // no closing delimiter
      {verb::post, kMultipart, "q=1", good, 7, good.size() - 12},  // connection lost
      {verb::post, "multipart/form-data", "q=1", good},
      {verb::post, "multipart/form-data; boundary=\"" + std::string(71, 'b') + "\"", "q=1", good},
      {verb::post, "multipart/form-data; boundary=\"XyZ", "q=1", good},
  };
  for (const auto& r : cases) {
    auto form = readOnce(r);
    EXPECT_TRUE(form->bodyFailed()) << r.contentType;
    EXPECT_EQ(form->values(), (Values{{"q", "1"}})) << r.contentType;
    // Parts that were complete before the failure are withheld too.
    EXPECT_TRUE(form->files().empty()) << r.contentType;
  }
  // The same body with a quoted boundary is fine.
  auto form = readOnce({verb::post, "multipart/form-data; boundary=\"XyZ\"", "q=1", good});
  EXPECT_FALSE(form->bodyFailed());
  EXPECT_EQ(form->value("a"), "1");
}

class FormSpillTest : public ::testing::Test {
 protected:
  // Spill files have no name in the directory, so this holds even while a form still has one open.
  bool dirEmpty() const { return fs::is_empty(dir_.path()); }

  testing::TempDir dir_{"vexo-form"};
};

TEST_F(FormSpillTest, FilesBeyondTheBudgetGoToUnnamedFiles) {
  std::string big;
  // Running numbers, 101 bytes in all, make a piece that is lost or read from the wrong offset
  // visible, which a repeated letter would not.
  for (int i = 0; big.size() < 100; ++i) big += std::to_string(i) + ",";
  auto body = file("small", "s", "0123456789") + file("big", "b", big) + value("v", "value") +
              std::string(kClose);
  Call call({verb::post, kMultipart, "", body, 7});
  // "small" takes 10 of the 16 bytes. "big" outgrows the other 6 and moves to disk, which frees
  // them again for the 5 bytes of "value".
  auto form = call.read({.spillDir = dir_.string(), .memoryBudget = 16, .extraValueBytes = 0});
  ASSERT_FALSE(form->bodyFailed());

  const FormFile* small = form->file("small");
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->inMemory());
  EXPECT_EQ(contentOf(*small, 3), "0123456789");
  const FormFile* spilled = form->file("big");
  ASSERT_TRUE(spilled);
  EXPECT_FALSE(spilled->inMemory());
  EXPECT_TRUE(spilled->memory.empty());
  EXPECT_EQ(spilled->size, big.size());
  EXPECT_EQ(contentOf(*spilled, 7), big);
  EXPECT_EQ(form->value("v"), "value");  // fits beside what the spilled part gave back
  EXPECT_TRUE(dirEmpty());

  // Where the file cannot be linked, this part is skipped and the rest of the test still counts.
  if (spilled->linkable) {
    // The upload gives such a file its name.
    auto target = dir_ / "linked";
    auto dir = core::openAt(core::kCurrentDir, dir_.string(),
                            core::open_flags::kBase | core::open_flags::kDirectory);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(core::linkUnnamed(spilled->spilled->get(), dir->get(), "linked"));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
    // The name just given would make the last dirEmpty() check fail.
    fs::remove(target);
  }
  form.reset();
  call.ex.formSlot().reset();
  EXPECT_TRUE(dirEmpty());
}

TEST_F(FormSpillTest, BudgetsAndSpillFailures) {
  struct Case {
    std::string label;
    std::string body;
    FormOptions options;
    bool failed;
  };
  const std::string dir = dir_.string();
  // The options are the spill directory, the memory budget and the extra bytes for values. 16 + 8
  // lets 24 bytes of values through and fails 25. In the third case neither part is too large
  // alone, but 10 + 15 is 25. An empty file has nothing to store, so even a missing directory does
  // no harm.
  const Case cases[] = {
      {"values up to budget plus extra",
       value("v", std::string(24, 'x')) + std::string(kClose),
       {dir, 16, 8},
       false},
      {"values beyond budget plus extra",
       value("v", std::string(25, 'x')) + std::string(kClose),
       {dir, 16, 8},
       true},
      {"in-memory files count against values",
       file("f", "f", std::string(10, 'x')) + value("v", std::string(15, 'x')) +
           std::string(kClose),
       {dir, 16, 8},
       true},
      {"empty file needs no spill",
       file("f", "f", "") + std::string(kClose),
       {(dir_ / "missing").string(), 0, 0},
       false},
  };
  for (const auto& c : cases) {
    FormOptions options = c.options;
    // Lifts the limit on the whole body, so that only the two budgets decide.
    options.maxBodyBytes = kNoBodyLimit;
    auto form = readOnce({verb::post, kMultipart, "q=1", c.body, 5}, options);
    EXPECT_EQ(form->bodyFailed(), c.failed) << c.label;
    EXPECT_EQ(form->value("q"), "1") << c.label;
    if (c.failed) {
      EXPECT_EQ(form->values().size(), 1u) << c.label;
    }
    EXPECT_TRUE(dirEmpty()) << c.label;
  }
}

// A file part that cannot be stored (the disk is full, or spilling would eat into the reserve,
// or there is nowhere to spill) is read to its end and dropped: the other values stay, and reading
// the file reports the error, so that storing it fails as a write would.
TEST_F(FormSpillTest, FilesThatCannotBeStoredReportTheError) {
  const std::string big(100, 'x');
  // "folder" comes after the file, so its value shows that the reader carried on past the part it
  // could not store.
  const auto body = file("file", "a.bin", big) + value("folder", "docs") + std::string(kClose);
  struct Case {
    std::string label;
    std::string spillDir;
    std::uint64_t reserve;
    int error;
  };
  const Case cases[] = {
      {"reserve larger than the free space", dir_.string(), UINT64_MAX / 2, ENOSPC},
      {"spill directory missing", (dir_ / "missing").string(), 0, ENOENT},
  };
  for (const auto& c : cases) {
    FormOptions options = fileFormOptions(c.spillDir, ServerLimits{});
    // Far below the 100 bytes of the file, so that it has to spill.
    options.memoryBudget = 16;
    options.diskReserve = c.reserve;
    Call call({verb::post, kMultipart, "", body, 7});
    auto form = call.read(options);
    EXPECT_FALSE(form->bodyFailed()) << c.label;
    EXPECT_EQ(call.ex.refusal(), nullptr) << c.label;
    EXPECT_EQ(form->value("folder"), "docs") << c.label;
    const FormFile* f = form->file("file");
    ASSERT_TRUE(f) << c.label;
    // The size counts what arrived, although none of it can be read back.
    EXPECT_EQ(f->size, big.size()) << c.label;
    char buf[8];
    auto got = f->readAt(0, buf);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().value(), c.error) << c.label;
    EXPECT_TRUE(dirEmpty()) << c.label;
  }
}

}  // namespace
}  // namespace vexo::http
