#pragma once
#include <cstddef>
#include <string_view>

namespace vexo::http {

// How many leading bytes the sniffer looks at; more are ignored.
inline constexpr std::size_t kSniffLength = 512;

// Guesses a media type from the first bytes of a file, following the WHATWG MIME sniffing
// patterns as browsers and common servers apply them. Always answers: unknown binary content
// is "application/octet-stream".
std::string_view detectContentType(std::string_view data);

}  // namespace vexo::http
