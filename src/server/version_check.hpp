#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/latest_version.hpp"

namespace vexo::server {

// The latest known version lives in core, below the pages that show it.
using core::compareVer;
using core::latestVersion;
using core::setLatestVersion;

// A version text is a few bytes; a longer body is not one.
inline constexpr std::size_t kMaxVersionBodyBytes = 4096;

// GETs `url` ("http://host[:port]/path"), following redirects, and gives the body as received
// whatever the status; the empty text when no answer arrives or the body is longer than
// kMaxVersionBodyBytes (reading stops there).
std::string fetchText(std::string_view url);

// The body of the maker's version endpoint, or the empty text.
std::string getLatestVerFromServer();

// Starts the background task that refreshes the latest known version: 3 seconds after the
// start, then 8 hours after each fetch ends. It runs for the life of the process.
void startVersionTask();

}  // namespace vexo::server
