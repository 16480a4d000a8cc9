#include "server/routes.hpp"

#include <memory>

#include "access/session_handlers.hpp"
#include "core/settings.hpp"
#include "dav/dav_handlers.hpp"
#include "files/download_dir.hpp"
#include "files/listing.hpp"
#include "files/shared_files.hpp"
#include "files/tree_ops.hpp"
#include "files/upload.hpp"
#include "http/file_server.hpp"
#include "http/mime_types.hpp"
#include "http/os_file_system.hpp"
#include "web/asset_fs.hpp"
#include "web/page_render.hpp"

namespace vexo::server {

namespace {

// Documents that visitors uploaded (HTML, SVG, XML: whatever a browser runs script from) run in
// an opaque origin: they render and run their own scripts, but carry no session and cannot act as
// the user who opens them. Media, images, text and downloads go without it: nothing runs there,
// and a sandboxed media document cannot even play. The owner may trust the share's writers and
// serve their pages as ours.
boost::asio::awaitable<void> serveShared(std::shared_ptr<const http::Handler> serve,
                                         http::Exchange& ex) {
  co_await (*serve)(ex);
  auto& res = ex.response();
  res.set("X-Content-Type-Options", "nosniff");
  // An answer without a body has nothing to run; a 304 would also rewrite the stored answer's
  // headers, which keep the policy they came with.
  if (settings().trustSharedPages || res.body.empty()) co_return;
  std::string_view type;
  if (auto field = res.headers.find(boost::beast::http::field::content_type);
      field != res.headers.end())
    type = field->value();
  if (http::isScriptableType(type))
    res.set("Content-Security-Policy",
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
}

http::Handler sharedFiles(http::Handler serve) {
  auto shared = std::make_shared<const http::Handler>(std::move(serve));
  return [shared](http::Exchange& ex) { return serveShared(shared, ex); };
}

}  // namespace

std::vector<access::Route> routeTable() {
  using access::Check;
  using access::encodedFormValue;
  using access::formValue;
  // The server's own hidden files (unfinished uploads and the like) are never served.
  auto shared =
      files::withoutHiddenNames(std::make_shared<const http::OsFileSystem>(settings().sharedDir));
  // clang-format off
  return {
    // method   pattern                    handler                                      filter: check, path values, refusal
    {"GET",    "/",                      web::myRender("filelist"),                    Check::Free},
    {"GET",    "/contact",               web::myRender("contact"),                     Check::Session},
    {"GET",    "/donate",                web::myRender("donate"),                      Check::Session},
    {"GET",    "/do",                    files::listfile,                              Check::HandlerChecks},
    {"GET",    "/downloaddir/:filename", files::downloadDir,                           Check::HandlerChecks},
    {"DELETE", "/do",                    files::deletefile,                            Check::Write, {encodedFormValue("filepath")}},
    {"POST",   "/do",                    files::createDir,                             Check::Write, {encodedFormValue("filepath")}},
    {"POST",   "/upload",                files::upload,                                Check::Write, {access::uploadFolder("folder")}},
    {"POST",   "/newtext",               files::newtext,                               Check::Write, {access::textFolder("filepath")}},
    {"GET",    "/exist",                 files::isexist,                               Check::Read,  {formValue("file")}, access::Refusal::StatusOnly},
    {"POST",   "/session",               access::login,                                Check::Free},
    {"DELETE", "/session",               access::logout,                               Check::Free},
    {"GET",    "/asset/*filepath",       http::fileServerHandler(web::assetFS()),      Check::Free},
    {"GET",    "/shared/*filepath",      sharedFiles(http::fileServerHandler(shared)), Check::Read,  {access::urlPath()}},
  };
  // clang-format on
}

std::vector<access::Route> davRoutes() {
  using access::Check;
  auto shared =
      files::withoutHiddenNames(std::make_shared<const http::OsFileSystem>(settings().sharedDir));
  const std::vector<access::PathValue> path{access::urlPath()};
  const std::vector<access::PathValue> both{access::urlPath(), access::destination()};
  const std::vector<access::PathValue> readAndDestination{access::readingOnly(access::urlPath()),
                                                         access::destination()};
  // The same entries as under /shared, for file managers: reading needs a mask, every change
  // "W" (MOVE at the source and at the destination each; COPY reads its source).
  // clang-format off
  std::vector<access::Route> rows = {
    // method      pattern          handler                                   filter
    {"OPTIONS",   "/dav/*filepath", dav::options,                             Check::Read,  path},
    {"PROPFIND",  "/dav/*filepath", dav::propfind,                            Check::Read,  path},
    {"GET",       "/dav/*filepath", sharedFiles(dav::withEntityTag(http::fileServerHandler(shared))),
                                                                              Check::Read,  path},
    {"PUT",       "/dav/*filepath", dav::put,                                 Check::Write, path},
    {"DELETE",    "/dav/*filepath", dav::remove,                              Check::Write, path},
    {"MKCOL",     "/dav/*filepath", dav::mkcol,                               Check::Write, path},
    {"PROPPATCH", "/dav/*filepath", dav::proppatch,                           Check::Write, path},
    {"COPY",      "/dav/*filepath", dav::copy,                                Check::Write, readAndDestination},
    {"MOVE",      "/dav/*filepath", dav::move,                                Check::Write, both},
    {"LOCK",      "/dav/*filepath", dav::lock,                                Check::Write, path},
    {"UNLOCK",    "/dav/*filepath", dav::unlock,                              Check::Write, path},
  };
  // clang-format on
  // The share's root is also asked for without its final slash ("/dav"), and a file manager
  // that mounts it does not follow a redirect of its first PROPFIND: those methods answer it
  // as the root. A browser's GET is still sent on to "/dav/", so that its relative links work.
  const std::size_t spelledWithSlash = rows.size();
  for (std::size_t i = 0; i < spelledWithSlash; ++i) {
    if (rows[i].method == "GET") continue;
    access::Route bare = rows[i];
    bare.pattern = "/dav";
    rows.push_back(std::move(bare));
  }
  for (auto& row : rows) row.basicSignIn = true;
  return rows;
}

std::vector<access::Route> allRoutes() {
  auto rows = routeTable();
  for (auto& row : davRoutes()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace vexo::server
