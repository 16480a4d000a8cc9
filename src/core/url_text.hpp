#pragma once
#include <optional>
#include <string>
#include <string_view>

// Escaping and unescaping of URL and HTML text, kept in one place so every unit writes the same
// forms.
namespace vexo::core {

// "%XX" becomes the byte; "+" stays as it is. nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecodePath(std::string_view text);

// Like percentDecodePath, but "+" becomes a blank (form and query values).
std::optional<std::string> queryUnescape(std::string_view text);

// A path as written in a URL: letters, digits, "-_.~" and "$&+,/:;=@" stay, every other byte
// becomes %XX (upper-case hex).
std::string escapePath(std::string_view path);
// The same, appended to `out`.
void appendEscapedPath(std::string& out, std::string_view path);

// As JavaScript's encodeURIComponent writes UTF-8 text: letters, digits and "-_.!~*'()" stay,
// every other byte becomes %XX (upper-case hex); decodeURIComponent gives the text back.
std::string escapeComponent(std::string_view text);

// Form encoding: a blank becomes "+", letters, digits and "-_.~" stay, every other byte %XX.
std::string queryEscape(std::string_view text);

// & < > " ' become &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view text);

}  // namespace vexo::core
