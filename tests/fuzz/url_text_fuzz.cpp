// Percent decoding and the escapes the server writes: escaping then decoding gives the bytes
// back, escaped text holds only the characters its place allows, and HTML escaping leaves no
// character that could open markup or close an attribute.
#include "fuzz_input.hpp"
#include "core/url_text.hpp"

using namespace vexo;

namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto path = core::percentDecodePath(text);
  const auto query = core::queryUnescape(text);
  fuzz::check(path.has_value() == query.has_value(), "the two decoders disagree on escapes");
  if (path) fuzz::check(path->size() <= text.size(), "decoding grew the text");

  const std::string escapedPath = core::escapePath(text);
  for (char c : escapedPath)
    fuzz::check(isUnreserved(c) || std::string_view("$&+,/:;=@%").find(c) != std::string_view::npos,
                "path escape left a character unescaped", escapedPath);
  fuzz::check(core::percentDecodePath(escapedPath) == text, "path escape does not decode back");

  const std::string escapedQuery = core::queryEscape(text);
  for (char c : escapedQuery)
    fuzz::check(isUnreserved(c) || c == '+' || c == '%', "query escape left a character",
                escapedQuery);
  fuzz::check(core::queryUnescape(escapedQuery) == text, "query escape does not decode back");

  const std::string html = core::htmlEscape(text);
  fuzz::check(html.find_first_of("<>\"'") == std::string::npos, "HTML escape left markup", html);
  return 0;
}
