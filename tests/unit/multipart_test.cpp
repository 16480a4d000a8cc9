/*
 * Feeds multipart bodies to MultipartParser in pieces of chosen sizes and compares what it reports
 * with the expected parts. The parser calls a Recorder, which checks the order of the events and
 * gathers the parts; parse() drives both and returns the verdict of finish() with those parts.
 * Since a delimiter or a head may be split anywhere, the same body is parsed with several piece
 * sizes and must give the same result each time. Further tests cover the limits, a sink that
 * refuses data, very long repetitive bodies, header values and boundaries.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/limits.hpp"

namespace vexo::http {
namespace {

struct Part {
  std::string name;
  // Empty when the part sent no file name, which compares unequal to a file name of no characters.
  std::optional<std::string> fileName;
  std::string contentType;
  std::string data;
  bool operator==(const Part&) const = default;
};

// Used by GoogleTest in failure messages; the data is shown by its size only, so that large or
// binary content does not flood them.
std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{" << p.name << ", " << p.fileName.value_or("<none>") << ", " << p.contentType
            << ", " << p.data.size() << " bytes}";
}

// Records the events and checks that they come in a well-formed order.
class Recorder final : public MultipartSink {
 public:
  bool beginPart(PartHead head) override {
    // A part may begin only after the one before it has ended.
    EXPECT_FALSE(open_);
    open_ = true;
    parts.push_back(
        {std::move(head.name), std::move(head.fileName), std::move(head.contentType), ""});
    return true;
  }
  bool partData(std::string_view bytes) override {
    EXPECT_TRUE(open_);
    // A part without content gets no partData call at all, only beginPart and endPart.
    EXPECT_FALSE(bytes.empty());
    // Content may arrive over several calls, split differently for each piece size, so it is
    // joined here before anything is compared.
    parts.back().data.append(bytes);
    return true;
  }
  bool endPart() override {
    EXPECT_TRUE(open_);
    open_ = false;
    return true;
  }
  std::vector<Part> parts;

 private:
  bool open_ = false;
};

struct Outcome {
  bool ok = false;
  std::vector<Part> parts;
};

// Feeds `body` in pieces of `chunk` bytes, the last one possibly shorter, and stops at the first
// refusal. `chunk` must not be zero, or the loop would not advance. For an empty body feed() is
// never called and finish() alone decides.
Outcome parse(std::string_view body, std::size_t chunk, std::string_view boundary = "XyZ") {
  Recorder recorder;
  MultipartParser parser(boundary, recorder);
  bool fed = true;
  for (std::size_t i = 0; i < body.size() && fed; i += chunk)
    fed = parser.feed(body.substr(i, chunk));
  bool ok = parser.finish();
  EXPECT_TRUE(fed || !ok);  // a refused feed cannot end well
  return {ok, std::move(recorder.parts)};
}

// Builds one part for the boundary XyZ. `extraHead` holds whole header lines, each with its own
// CRLF. The CRLF after `content` belongs to the delimiter that follows, so content "1" is reported
// as "1", and content that ends in a line break keeps its own.
std::string field(std::string_view disposition, std::string_view content,
                  std::string_view extraHead = "") {
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n" +
         std::string(extraHead) + "\r\n" + std::string(content) + "\r\n";
}

constexpr std::string_view kClose = "--XyZ--\r\n";

TEST(MultipartTest, ParsesBodiesFedInAnyPieces) {
  struct Case {
    std::string label;
    std::string body;
    bool ok;
    std::vector<Part> parts;
  };
  // Text before the first delimiter and after the closing one must be dropped, even though the
  // epilogue contains "--XyZ" again. The file's content ends in CRLF, which must survive next to
  // the CRLF of the delimiter.
  const std::string browserBody = "preamble to ignore\r\n" +
                                  field(R"(form-data; name="file"; filename="a.txt")",
                                        "line1\r\nline2\r\n", "Content-Type: text/plain\r\n") +
                                  field(R"(form-data; name="folder")", "/docs/my%20files") +
                                  std::string(kClose) + "epilogue --XyZ\r\n";
  const Case cases[] = {
      {"values and files",
       browserBody,
       true,
       {{"file", "a.txt", "text/plain", "line1\r\nline2\r\n"},
        {"folder", {}, "", "/docs/my%20files"}}},
      {"quoted names with escapes, %22 kept as sent",
       field(R"(form-data; name="a\"b\\c")", "1") + field(R"(form-data; name=x%22y)", "2") +
           std::string(kClose),
       true,
       {{"a\"b\\c", {}, "", "1"}, {"x%22y", {}, "", "2"}}},
      {"file name with odd characters and backslashes kept",
       field(R"(form-data; name="f"; filename="C:\docs\a &#+% b.txt")", "x") + std::string(kClose),
       true,
       {{"f", "C:\\docs\\a &#+% b.txt", "", "x"}}},
      {"the escapes browsers write for '\"', CR and LF in file names, and only those, decoded",
       field(R"(form-data; name="f"; filename="say %22hi%22%0D%0A.txt")", "1") +
           field(R"(form-data; name="g"; filename="%2522 %0d %41 %22")", "2") + std::string(kClose),
       true,
       {{"f", "say \"hi\"\r\n.txt", "", "1"}, {"g", "%2522 %0d %41 \"", "", "2"}}},
      {"filename* only when there is no plain filename",
       field("form-data; name=\"f\"; filename*=UTF-8''%E2%82%AC%20rates.txt", "1") +
           field("form-data; name=\"g\"; filename=\"plain.txt\"; filename*=UTF-8''other.txt", "2") +
           std::string(kClose),
       true,
       {{"f", "\xE2\x82\xAC rates.txt", "", "1"}, {"g", "plain.txt", "", "2"}}},
      {"empty file content, same name twice, all reported in order",
       field(R"(form-data; name="f"; filename="empty")", "") +
           field(R"(form-data; name="f")", "a") + field(R"(form-data; name="f")", "b") +
           std::string(kClose),
       true,
       {{"f", "empty", "", ""}, {"f", {}, "", "a"}, {"f", {}, "", "b"}}},
      {"headers case-insensitive, folded, and parts that are not form-data have no name",
       "--XyZ\r\ncontent-DISPOSITION: Form-Data;\r\n name=\"k\"\r\n\r\nv\r\n"
       "--XyZ\r\nContent-Disposition: attachment; name=\"n\"\r\n\r\nw\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"broken\r\n\r\nz\r\n"
       "--XyZ\r\n\r\nno head\r\n" +
           std::string(kClose),
       true,
       {{"k", {}, "", "v"}, {"", {}, "", "w"}, {"", {}, "", "z"}, {"", {}, "", "no head"}}},
      {"bare LF line ends and transport padding after the delimiter",
       "--XyZ  \nContent-Disposition: form-data; name=\"a\"\n\nvalue\n--XyZ\t\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\nv2\r\n--XyZ--",
       true,
       {{"a", {}, "", "value"}, {"b", {}, "", "v2"}}},
      {"a delimiter followed by one dash is malformed",
       field(R"(form-data; name="a")", "x\r\n--XyZz\r\n--XyZ-not\r\n-XyZ\r--XyZ") +
           std::string(kClose),
       false,
       {}},
      {"boundary text followed by a letter stays content",
       field(R"(form-data; name="a")", "x\r\n--XyZz\r\n-XyZ\r--XyZ") + std::string(kClose),
       true,
       {{"a", {}, "", "x\r\n--XyZz\r\n-XyZ\r--XyZ"}}},
      {"closing delimiter only", std::string(kClose), true, {}},
      {"missing closing delimiter", field(R"(form-data; name="a")", "1"), false, {}},
      {"cut inside a part",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",
       false,
       {}},
      {"no delimiter at all", "just some text\r\n", false, {}},
      {"empty body", "", false, {}},
      {"head line without a colon",
       "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n" + std::string(kClose),
       false,
       {}},
      {"junk after the delimiter", "--XyZ  x\r\n\r\n" + std::string(kClose), false, {}},
      {"CR without LF after the delimiter", "--XyZ\rx" + std::string(kClose), false, {}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split every delimiter, escape and line end; the last size hands over the
    // whole body at once.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, c.body.size() + 1}) {
      auto out = parse(c.body, chunk);
      EXPECT_EQ(out.ok, c.ok) << c.label << " / chunk " << chunk;
      // For a refused body only the verdict counts: parts may already have been reported before
      // the error was met.
      if (c.ok) {
        EXPECT_EQ(out.parts, c.parts) << c.label << " / chunk " << chunk;
      }
    }
  }
}

// Both limits are inclusive: a body exactly at the limit passes, and one part or one head byte
// more is refused.
TEST(MultipartTest, EnforcesPartCountAndHeadSize) {
  auto manyParts = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += field(R"(form-data; name="p")", "v");
    return body + std::string(kClose);
  };
  // Head bytes: the header lines with their line ends and the blank line.
  auto headOf = [](std::size_t bytes) {
    const std::string prefix = "Content-Disposition: form-data; name=\"h\"\r\nX-Pad: ";
    // The 4 is the CRLF that ends the X-Pad line plus the blank line, so prefix, padding and these
    // add up to exactly `bytes`. The subtraction is unsigned, hence `bytes` must be at least the
    // prefix length plus 4.
    std::string head = prefix + std::string(bytes - prefix.size() - 4, 'p') + "\r\n\r\n";
    return "--XyZ\r\n" + head + "v\r\n" + std::string(kClose);
  };
  const std::pair<std::string, bool> cases[] = {
      {manyParts(limits::kMaxParts), true},
      {manyParts(limits::kMaxParts + 1), false},
      {headOf(limits::kMaxPartHeadBytes), true},
      {headOf(limits::kMaxPartHeadBytes + 1), false},
  };
  for (const auto& [body, ok] : cases) {
    EXPECT_EQ(parse(body, 4096).ok, ok) << body.size();
    // Byte by byte, the counts have to carry over from one feed() to the next.
    EXPECT_EQ(parse(body, 1).ok, ok) << body.size();
  }
  EXPECT_EQ(parse(manyParts(limits::kMaxParts), 4096).parts.size(), limits::kMaxParts);
}

TEST(MultipartTest, SinkRefusalStopsTheParse) {
  class Refuser final : public MultipartSink {
   public:
    bool beginPart(PartHead) override { return true; }
    // Accepts the first piece of content and refuses the second.
    bool partData(std::string_view) override { return ++calls < 2; }
    bool endPart() override { return true; }
    int calls = 0;
  } refuser;
  MultipartParser parser("XyZ", refuser);
  std::string body = field(R"(form-data; name="a")", std::string(100, 'x')) + std::string(kClose);
  bool fed = true;
  // feed() stands before `&& fed` so that it is still called after the refusal; the count of 2
  // below then shows that the parser no longer passes data to the sink.
  for (std::size_t i = 0; i < body.size(); i += 10) fed = parser.feed(body.substr(i, 10)) && fed;
  EXPECT_FALSE(fed);
  EXPECT_FALSE(parser.finish());
  EXPECT_EQ(refuser.calls, 2);
}

// Bodies made of what a naive line scanner rescans endlessly must pass in linear time.
TEST(MultipartTest, HostileBodiesStayLinear) {
  const std::size_t n = 5'000'000;
  std::string crlf;
  crlf.reserve(n);
  while (crlf.size() < n) crlf += "\r\n";
  const std::string dashes(n, '-');
  for (const std::string* filler : std::initializer_list<const std::string*>{&crlf, &dashes}) {
    // As content, each CRLF or dash could be the start of a delimiter until the bytes after it
    // rule that out, and all of them must still reach the sink.
    auto asContent = field(R"(form-data; name="f"; filename="x")", *filler) + std::string(kClose);
    auto out = parse(asContent, 64 * 1024);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.parts.size(), 1u);
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both strings of five million bytes on
    // failure.
    EXPECT_TRUE(out.parts[0].data == *filler);
    // As preamble, in one piece: no delimiter ever found.
    EXPECT_FALSE(parse(*filler, filler->size()).ok);
  }
}

TEST(MultipartTest, HeaderValuesAndBoundaries) {
  // Token and parameter names come back in lower case, blanks around "=" and ";" are dropped, and
  // a last ";" is allowed.
  auto v = parseHeaderValue(R"(Multipart/Form-Data; Boundary="a b:c"; x=1 ; y = "q\;\z";)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->token, "multipart/form-data");
  EXPECT_EQ(v->param("boundary"), "a b:c");
  EXPECT_EQ(v->param("x"), "1");
  // The backslash is dropped before ";" but kept before "z", so "q\;\z" is read as q;\z.
  EXPECT_EQ(v->param("y"), "q;\\z");
  EXPECT_EQ(v->param("z"), std::nullopt);
  for (const char* broken : {"", "; a=1", "a; =1", "a; b", "a; b=\"open", "a; b=1 c=2"})
    EXPECT_FALSE(parseHeaderValue(broken)) << broken;

  // A boundary has 1 to 70 characters; a blank may stand inside it but not at its end.
  const std::pair<std::string, bool> boundaries[] = {
      {"", false},
      {"a", true},
      {std::string(70, 'b'), true},
      {std::string(71, 'b'), false},
      {"----WebKitFormBoundary7MA4YWxkTrZu0gW", true},
      {"a b'()+_,-./:=?", true},
      {"ends in blank ", false},
      {"quote\"", false},
      {"semi;colon", false},
  };
  for (const auto& [b, ok] : boundaries) EXPECT_EQ(isValidBoundary(b), ok) << b;
}

// The content repeats the boundary's own letter, so only the line break and dashes in front tell
// the two apart. "--" and the boundary make 72 bytes, 74 with the CRLF before them; the piece
// sizes lie below, at and above 72, so a delimiter can span many reads or just two.
TEST(MultipartTest, LongestBoundaryMatchesAcrossReads) {
  const std::string boundary(70, 'q');
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                     std::string(200, 'q') + "\r\n--" + boundary + "--";
  for (std::size_t chunk : {1, 3, 69, 71, 72, 1000}) {
    auto out = parse(body, chunk, boundary);
    ASSERT_TRUE(out.ok) << chunk;
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_EQ(out.parts[0].data, std::string(200, 'q'));
  }
}

}  // namespace
}  // namespace vexo::http
