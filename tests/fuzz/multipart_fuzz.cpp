// A multipart body fed whole and fed in pieces of another size gives the same parts and the same
// verdict; a part head's parameters parse without harm; the part count stays within its limit.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "http/multipart.hpp"

using namespace vexo;

namespace {

// Flattens the parser's callbacks into strings that can be compared: a part gives a "begin" line,
// one string with all its data joined, and "end". How the data was cut into calls leaves no trace,
// so two runs over the same body can be compared with ==.
struct Recorder final : http::MultipartSink {
  std::vector<std::string> events;
  bool inPart = false;
  std::size_t parts = 0;

  bool beginPart(http::PartHead head) override {
    fuzz::check(!inPart, "part begun inside a part");
    inPart = true;
    ++parts;
    events.push_back("begin " + head.name + "|" + head.fileName.value_or("<none>") + "|" +
                     head.contentType);
    // The slot partData() appends to through events.back(). A part without data leaves it as an
    // empty string, so its events are still three.
    events.emplace_back();
    return true;
  }
  bool partData(std::string_view bytes) override {
    fuzz::check(inPart && !bytes.empty(), "data outside a part, or empty");
    events.back().append(bytes);
    return true;
  }
  bool endPart() override {
    fuzz::check(inPart, "end without a part");
    inPart = false;
    events.push_back("end");
    return true;
  }
};

struct Outcome {
  std::vector<std::string> events;
  bool fed = false, finished = false;
};

Outcome run(std::string_view boundary, std::string_view body, std::size_t piece) {
  Recorder sink;
  http::MultipartParser parser(boundary, sink);
  Outcome out;
  out.fed = true;
  // A body of 10 bytes with piece 4 is fed as 4, 4 and 2 bytes, since substr() clips the last one.
  // An empty body is never fed and goes straight to finish().
  for (std::size_t at = 0; at < body.size() && out.fed; at += piece)
    out.fed = parser.feed(body.substr(at, piece));
  out.finished = parser.finish();
  fuzz::check(sink.parts <= limits::kMaxParts, "more parts than the limit");
  fuzz::check(!out.finished || parser.complete(), "finished without the closing delimiter");
  out.events = std::move(sink.events);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // Ranges from 1 to 97 and is never 0, which would keep the loop in run() at the same place for
  // ever.
  const std::size_t piece = 1 + in.byte() % 97;
  const std::string_view contentType = in.field();
  const std::string_view body = in.rest();

  if (auto value = http::parseHeaderValue(contentType)) {
    fuzz::check(!value->token.empty(), "empty token");
    for (const auto& [name, text] : value->params)
      fuzz::check(!name.empty() && std::none_of(name.begin(), name.end(),
                                                [](char c) { return c >= 'A' && c <= 'Z'; }),
                  "parameter name not lower-case", name);
  }
  // The fallback lets bodies reach the parser even when the content type field names no valid
  // boundary.
  std::string boundary = "b0undary";
  if (auto value = http::parseHeaderValue(contentType))
    if (auto b = value->param("boundary"); b && http::isValidBoundary(*b)) boundary = *b;

  const Outcome whole = run(boundary, body, std::max<std::size_t>(body.size(), 1));
  const Outcome pieces = run(boundary, body, piece);
  // A failure may be seen at another byte, and so after other events: compare successes only.
  if (whole.finished || pieces.finished) {
    // One success is enough to demand the other: a body accepted whole must be accepted in pieces
    // too, and the reverse.
    fuzz::check(whole.finished == pieces.finished, "verdict depends on the pieces");
    fuzz::check(whole.events == pieces.events, "parts depend on the pieces");
  }
  return 0;
}
