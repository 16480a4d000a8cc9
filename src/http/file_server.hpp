#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "http/file_system.hpp"

namespace vexo::http {

// Answers a GET for `name` (a slash path inside `fs`, as the route captured it: it may lack its
// leading "/" or hold "//" and "..") into ex.response(): files with their content type,
// Last-Modified, conditional and range requests; directories through their "index.html" or as
// an HTML list; redirects that fix a missing or extra final slash.
void serveFile(const FileSystem& fs, Exchange& ex, std::string_view name);

// A handler for a route whose rest-of-path parameter `paramName` names the file.
Handler fileServerHandler(std::shared_ptr<const FileSystem> fs, std::string paramName = "filepath");

}  // namespace vexo::http
