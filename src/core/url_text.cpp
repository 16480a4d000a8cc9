/*
 * Turns bytes into the escaped forms of URLs, form values and HTML, and turns percent escapes back
 * into bytes. Both decoders share unescape and differ only in what "+" means. The URL encoders
 * share appendEscaped and differ in the set of bytes they leave alone. The work is on bytes, so a
 * UTF-8 character comes out as one escape per byte and decoded text need not be valid UTF-8.
 */
#include "core/url_text.hpp"

#include <array>
#include <vector>

namespace vexo::core {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The high half of the byte selects the first digit and the low half the second: 0x2F gives "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0F];
}

std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0, as 2 < 3, while "%4" is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not scanned again, so "%2541"
      // becomes "%41" and stays so.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> percentDecodePath(std::string_view text) {
  return unescape(text, false);
}

std::optional<std::string> queryUnescape(std::string_view text) {
  return unescape(text, true);
}

namespace {

// Unreserved bytes and those in `alsoSafe` stay; every other byte becomes %XX.
std::string escapeAllBut(std::string_view text, std::string_view alsoSafe) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || alsoSafe.find(ch) != std::string_view::npos)
      out += ch;
    else
      appendEscaped(out, c);
  }
  return out;
}

// The bytes a path keeps as they are: the unreserved ones and the sub-delimiters a path segment
// may hold.
constexpr auto kPathPlain = [] {
  // Worked out at compile time, so that escaping a path costs one lookup per byte.
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c)
    plain[c] = isUnreserved(static_cast<unsigned char>(c)) ||
               std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  return plain;
}();

}  // namespace

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendEscapedPath(out, path);
  return out;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    // Plain bytes are appended as a whole run and only the byte that ends a run is escaped: "ab c"
    // goes out as "ab", "%20" and "c".
    std::size_t run = i;
    while (run < path.size() && kPathPlain[static_cast<unsigned char>(path[run])]) ++run;
    out.append(path.data() + i, run - i);
    if (run == path.size()) break;
    appendEscaped(out, static_cast<unsigned char>(path[run]));
    i = run + 1;
  }
}

std::string escapeComponent(std::string_view text) {
  return escapeAllBut(text, "!'()*");
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == ' ')
      out += '+';
    else if (isUnreserved(c))
      out += ch;
    else
      appendEscaped(out, c);
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input: the "&" of an entity just written is never escaped again.
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace vexo::core
