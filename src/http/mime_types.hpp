#pragma once
#include <string_view>

namespace vexo::http {

// The extension of the last element of a slash path, dot included ("" when it has none).
std::string_view extensionOf(std::string_view name);

// The media type for a file extension such as ".html", looked up as given and then lower-cased;
// empty when the extension is unknown, so the caller can sniff the content instead.
std::string_view mimeTypeByExtension(std::string_view extension);

// Whether a browser that opens an answer of this "Content-Type" may run script from it: HTML,
// XHTML, SVG and every other XML type, multipart answers (their parts may be any of these) and
// answers without a type, which a browser may take for anything.
bool isScriptableType(std::string_view contentType);

}  // namespace vexo::http
