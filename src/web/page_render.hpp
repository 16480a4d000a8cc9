#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace vexo::web {

// The page frame "asset/index.html" around `content`, with the version note when `hasNewer`;
// `officeWebsite` is escaped for the link it lands in.
std::expected<std::string, std::string> renderFrame(std::string_view frame, std::string content,
                                                    bool hasNewer, std::string officeWebsite);

// A GET handler that renders the frame around the content page `page` ("filelist", "contact",
// "donate") on every request, with the latest known version's note.
http::Handler myRender(std::string_view page);

}  // namespace vexo::web
