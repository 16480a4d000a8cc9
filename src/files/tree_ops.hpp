#pragma once
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <string>

#include "http/exchange.hpp"

// Small changes to the shared tree. Rights are checked by the request filter; these handlers
// check parameters, paths and the file system, and log file-system failures on standard error.
namespace vexo::files {

namespace asio = boost::asio;

// The name of a saved text: "text-20171105-093012.txt" in local time.
std::string newTextName(std::time_t moment);

// DELETE /do (dowhat=delete, filepath): removes a file or a whole directory; 204.
asio::awaitable<void> deletefile(http::Exchange& ex);

// POST /do (dowhat=create_dir, filepath): creates a directory with its missing parents; 201.
asio::awaitable<void> createDir(http::Exchange& ex);

// POST /newtext (text, filepath): appends the text to a file named for the current second in
// that directory; 201.
asio::awaitable<void> newtext(http::Exchange& ex);

// GET /exist (file): 404 when the name does not exist, else 201; both without a body.
asio::awaitable<void> isexist(http::Exchange& ex);

}  // namespace vexo::files
