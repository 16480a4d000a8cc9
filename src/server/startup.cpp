#include "server/startup.hpp"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/locale/utf.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "access/address_lists.hpp"
#include "access/authority.hpp"
#include "access/host_names.hpp"
#include "access/session_handlers.hpp"
#include "access/session_token.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "files/download_dir.hpp"
#include "files/listing.hpp"
#include "files/share_dir.hpp"
#include "files/tree_ops.hpp"
#include "files/upload.hpp"
#include "http/file_server.hpp"
#include "http/os_file_system.hpp"
#include "http/server.hpp"
#include "server/banner.hpp"
#include "server/config_file.hpp"
#include "server/options.hpp"
#include "web/asset_fs.hpp"
#include "web/page_render.hpp"

namespace vexo::server {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

int consoleWidth() {
  if (const char* columns = std::getenv("COLUMNS")) {
    int width = std::atoi(columns);
    if (width > 0) return width;
  }
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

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

[[noreturn]] void failListen(int code) {
  std::fprintf(stderr, "listen on %u fail\n", settings().port);
  std::exit(code);
}

bool isValidUtf8(std::string_view text) {
  using Utf8 = boost::locale::utf::utf_traits<char>;
  for (auto p = text.begin(); p != text.end();) {
    auto c = Utf8::decode(p, text.end());
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) return false;
  }
  return true;
}

}  // namespace

void initialiseProcess() {
  // A peer that goes away mid-answer must cost one connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit: writing past it must fail that write (EFBIG), not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Every connection and every file being sent holds a descriptor: allow as many as the system lets
  // us.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  access::authority();  // the initial state: no accounts, the guest may read and write
  web::initAssetTables();
  auto& s = settings();
  s.makerHost = envOr("VEXO_MAKER_HOST", "vexo.example");
  s.makerContact = envOr("VEXO_MAKER_CONTACT", "support@vexo.example");
  s.websiteAddress = "http://" + s.makerHost + "/vexo";
  char machine[256] = {};
  if (::gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';
  const char* hosts = std::getenv("VEXO_HOSTS");
  s.hostNames = access::acceptedHostNames(machine, hosts ? hosts : "");
}

void readCommandLine(std::span<const std::string> args, const std::string& argv0) {
  auto prog = programName(argv0);
  auto outcome = parseCommandLine(args, prog, consoleWidth());
  if (outcome.kind == ParseOutcome::Exit) {
    std::fputs(outcome.errText.c_str(), stderr);
    std::exit(outcome.exitCode);
  }
  auto& s = settings();
  s.sharedDir = outcome.options.path;
  s.port = outcome.options.port;
  s.allowText = outcome.options.allow;
  s.ruleText = outcome.options.rule;
  s.configFile = outcome.options.file;
}

void loadSigningKey() {
  auto key = access::loadTokenKey(std::getenv("VEXO_TOKEN_KEY"));
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    std::exit(1);
  }
  access::setTokenKey(*key);
}

void loadServerLimits() {
  auto limits = http::serverLimitsFromEnvironment();
  if (!limits) {
    std::fprintf(stderr, "%s\n", limits.error().c_str());
    std::exit(1);
  }
  http::setProcessLimits(*limits);
}

void makeSharedDirAbsolute() {
  auto& s = settings();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(s.sharedDir, ec);
  if (ec) {
    std::fprintf(stderr, "%s to absolute path fail: %s\n", s.sharedDir.c_str(),
                 ec.message().c_str());
    std::exit(3);
  }
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  s.sharedDir = text;
}

void trialListen() {
  boost::asio::io_context io;
  if (!http::listenTcp4(io, settings().port)) failListen(2);
}

void applyAllowText() {
  auto& s = settings();
  s.allowText = core::removeSpaces(s.allowText);
  if (!access::parseAllowAddresses(access::addressLists(), s.allowText)) {
    std::fprintf(stderr, "error on --allow=\"%s\"\n", s.allowText.c_str());
    std::exit(3);
  }
}

void applyRuleText() {
  auto& s = settings();
  s.ruleText = std::string(core::trim(s.ruleText));
  if (!access::parseAccessRules(access::authority(), s.ruleText)) {
    std::fprintf(stderr, "error on --rule=\"%s\"\n", s.ruleText.c_str());
    std::exit(3);
  }
}

void readConfigurationFile() {
  auto outcome = parseConfigurationFile(settings().configFile, settings(), access::authority(),
                                        access::addressLists());
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    std::exit(3);
  }
  for (const auto& warning : *outcome) std::fprintf(stderr, "%s\n", warning.c_str());
}

void probeSharedDir() {
  access::authority().nameFolding = files::probeNameFolding(settings().sharedDir);
}

void checkAccountNames() {
  for (const auto& [name, password] : access::authority().accounts) {
    if (isValidUtf8(name)) continue;
    // The session token carries the name as JSON text, which must be UTF-8: such an account
    // would log in and then have every request refused.
    std::string shown;
    for (unsigned char c : name) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        shown += static_cast<char>(c);
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        shown += hex;
      }
    }
    std::fprintf(stderr, "error on account \"%s\": the name is not valid UTF-8\n", shown.c_str());
    std::exit(3);
  }
}

void showBanner() {
  printBanner();
}

void registerRoutes(http::Router& router) {
  router.add("GET", "/", web::myRender("filelist"));
  router.add("GET", "/contact", web::myRender("contact"));
  router.add("GET", "/donate", web::myRender("donate"));
  router.add("GET", "/do", files::listfile);
  router.add("GET", "/downloaddir/:filename", files::downloadDir);
  router.add("DELETE", "/do", files::deletefile);
  router.add("POST", "/do", files::createDir);
  router.add("POST", "/upload", files::upload);
  router.add("POST", "/newtext", files::newtext);
  router.add("GET", "/exist", files::isexist);
  router.add("POST", "/session", access::login);
  router.add("DELETE", "/session", access::logout);
  router.add("GET", "/asset/*filepath", http::fileServerHandler(web::assetFS()));
  auto shared = std::make_shared<const http::OsFileSystem>(settings().sharedDir);
  router.add("GET", "/shared/*filepath", sandboxed(http::fileServerHandler(shared)));
}

void listenAndServe(http::Handler handler) {
  // One context per core, each run by its own thread: a connection stays on one thread, so its
  // steps need neither locks nor hand-overs. The listener lives on the first.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> workers;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    workers.push_back(contexts.back().get());
  }
  auto acceptor = http::listenTcp4(*workers.front(), settings().port);
  if (!acceptor) failListen(2);
  http::HttpServer server(workers, std::move(handler));
  boost::asio::co_spawn(*workers.front(), server.serve(std::move(*acceptor)),
                        [](std::exception_ptr, boost::system::error_code) { failListen(1); });
  std::vector<std::thread> runners;
  for (unsigned i = 1; i < threads; ++i)
    runners.emplace_back([ctx = workers[i]] {
      auto guard = boost::asio::make_work_guard(*ctx);
      ctx->run();
    });
  workers.front()->run();
  failListen(1);
}

}  // namespace vexo::server
