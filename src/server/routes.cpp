#include "server/routes.hpp"

#include <memory>

#include "access/session_handlers.hpp"
#include "core/settings.hpp"
#include "files/download_dir.hpp"
#include "files/listing.hpp"
#include "files/shared_files.hpp"
#include "files/tree_ops.hpp"
#include "files/upload.hpp"
#include "http/file_server.hpp"
#include "http/os_file_system.hpp"
#include "web/asset_fs.hpp"
#include "web/page_render.hpp"

namespace vexo::server {

namespace {

// Pages that visitors uploaded run in an opaque origin: they render and run their own scripts,
// but carry no session and cannot act as the user who opens them.
http::Handler sandboxed(http::Handler serve) {
  return [serve = std::move(serve)](http::Exchange& ex) {
    auto& res = ex.response();
    res.set("Content-Security-Policy",
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
    res.set("X-Content-Type-Options", "nosniff");
    return serve(ex);
  };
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
    // method   pattern                    handler                                      filter
    {"GET",    "/",                      web::myRender("filelist"),                    Check::Free},
    {"GET",    "/contact",               web::myRender("contact"),                     Check::Session},
    {"GET",    "/donate",                web::myRender("donate"),                      Check::Session},
    {"GET",    "/do",                    files::listfile,                              Check::HandlerChecks},
    {"GET",    "/downloaddir/:filename", files::downloadDir,                           Check::HandlerChecks},
    {"DELETE", "/do",                    files::deletefile,                            Check::Write, encodedFormValue("filepath")},
    {"POST",   "/do",                    files::createDir,                             Check::Write, encodedFormValue("filepath")},
    {"POST",   "/upload",                files::upload,                                Check::Write, access::uploadFolder("folder")},
    {"POST",   "/newtext",               files::newtext,                               Check::Write, encodedFormValue("filepath")},
    {"GET",    "/exist",                 files::isexist,                               Check::Read,  formValue("file"), access::Refusal::StatusOnly},
    {"POST",   "/session",               access::login,                                Check::Free},
    {"DELETE", "/session",               access::logout,                               Check::Free},
    {"GET",    "/asset/*filepath",       http::fileServerHandler(web::assetFS()),      Check::Free},
    {"GET",    "/shared/*filepath",      sandboxed(http::fileServerHandler(shared)),   Check::Read,  access::urlPath()},
  };
  // clang-format on
}

}  // namespace vexo::server
