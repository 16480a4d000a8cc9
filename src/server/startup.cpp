#include "server/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/locale/utf.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "access/address_lists.hpp"
#include "access/authority.hpp"
#include "access/host_names.hpp"
#include "access/session_handlers.hpp"
#include "access/session_token.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "files/archive_pools.hpp"
#include "files/download_dir.hpp"
#include "files/expiry_sweep.hpp"
#include "files/listing.hpp"
#include "files/share_dir.hpp"
#include "http/memory_budget.hpp"
#include "http/server.hpp"
#include "server/banner.hpp"
#include "server/config_file.hpp"
#include "server/console.hpp"
#include "server/interfaces.hpp"
#include "server/limits_env.hpp"
#include "server/options.hpp"
#include "server/version_check.hpp"
#include "web/asset_fs.hpp"

namespace vexo::server {

namespace {

// Answers under way when the server is told to stop get this long to finish: enough for a page or
// an ordinary file, short enough that whoever stops the server is not kept waiting.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

[[noreturn]] void failListen(int code) {
  std::fprintf(stderr, "listen on %u fail\n", settings().port);
  std::exit(code);
}

// Every address of the machine's interfaces, loopback included, as text.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  forEachInterfaceAddress([&out](const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
      sockaddr_in v4;
      std::memcpy(&v4, address, sizeof v4);
      if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) out.emplace_back(text);
    } else if (address->sa_family == AF_INET6) {
      sockaddr_in6 v6;
      std::memcpy(&v6, address, sizeof v6);
      if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) out.emplace_back(text);
    }
  });
  return out;
}

// The hosts file, or nothing when it cannot be read: it only ever adds names.
std::string hostsFileText() {
  constexpr std::size_t kMaxHostsFileBytes = 64 << 20;  // far beyond any real one
  std::ifstream file(hostsFilePath(), std::ios::binary);
  std::string text;
  char piece[64 * 1024];
  while (file && text.size() < kMaxHostsFileBytes) {
    file.read(piece, sizeof piece);
    text.append(piece, static_cast<std::size_t>(file.gcount()));
  }
  return text;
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
  // Signals, the held stop requests, the open-file limit, the console's text.
  prepareProcess();
  http::tuneAllocator();
  access::authority();  // the initial state: no accounts, the guest may read and write
  web::initAssetTables();
  auto& s = settings();
  s.makerHost = envOr("VEXO_MAKER_HOST", "vexo.example");
  s.makerContact = envOr("VEXO_MAKER_CONTACT", "support@vexo.example");
  s.websiteAddress = "http://" + s.makerHost + "/vexo";
  const char* serialZip = std::getenv("VEXO_ZIP_SERIAL");
  s.serialZip = serialZip && *serialZip && std::string_view(serialZip) != "0";
  const char* hosts = std::getenv("VEXO_HOSTS");
  access::acceptedHosts() =
      access::acceptedHostNames(machineName(), hosts ? hosts : "",
                                access::hostsFileNames(hostsFileText(), interfaceAddresses()));
}

void loadSharedPages() {
  const char* text = std::getenv("VEXO_SHARED_PAGES");
  if (!text || !*text || std::string_view(text) == "sandboxed") return;
  if (std::string_view(text) != "trusted") {
    std::fprintf(stderr, "VEXO_SHARED_PAGES=\"%s\" is neither \"sandboxed\" nor \"trusted\"\n",
                 text);
    std::exit(1);
  }
  settings().trustSharedPages = true;
}

void readCommandLine(std::span<const std::string> args, const std::string& argv0) {
  auto prog = commandName(argv0);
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

ServerLimits loadServerLimits() {
  auto limits = serverLimitsFromEnvironment();
  if (!limits) {
    std::fprintf(stderr, "%s\n", limits.error().c_str());
    std::exit(1);
  }
  return *limits;
}

void makeSharedDirAbsolute() {
  auto& s = settings();
  std::error_code ec;
  // Through char8_t, so that the path is read as the UTF-8 it is on every system (a narrow
  // string means the ANSI code page on Windows).
  const std::u8string_view utf8(reinterpret_cast<const char8_t*>(s.sharedDir.data()),
                                s.sharedDir.size());
  auto absolute = std::filesystem::absolute(std::filesystem::path(utf8), ec);
  if (ec) {
    std::fprintf(stderr, "%s to absolute path fail: %s\n", s.sharedDir.c_str(),
                 ec.message().c_str());
    std::exit(3);
  }
  const auto normal = absolute.lexically_normal();
  const auto text = normal.u8string();
  // Without trailing separators, but a root ("/", "D:\\") keeps its own.
  auto separator = [](char8_t c) {
    return c == u8'/' || c == static_cast<char8_t>(std::filesystem::path::preferred_separator);
  };
  auto end = text.size();
  const auto rootSize = std::max<std::size_t>(1, normal.root_path().u8string().size());
  while (end > rootSize && separator(text[end - 1])) --end;
  s.sharedDir.assign(reinterpret_cast<const char*>(text.data()), end);
}

void trialListen() {
  boost::asio::io_context io;
  boost::asio::io_context* contexts[] = {&io};
  if (!http::listenTcp4(contexts, settings().port)) failListen(2);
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
  auto naming = files::probeNameFolding(settings().sharedDir);
  access::authority().nameFolding = naming.folding;
  if (naming.byIdentity) access::authority().opensSame = files::sameTopEntry(settings().sharedDir);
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

void listenAndServe(http::Handler handler, const ServerLimits& limits) {
  namespace asio = boost::asio;
  // One context per core, each run by its own thread: a connection stays on one thread, so its
  // steps need neither locks nor hand-overs. The listener, the version task and the stop live on
  // the first, which this thread runs.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> workers;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    workers.push_back(contexts.back().get());
  }
  asio::io_context& first = *workers.front();
  StopRequests stopRequests(first);
  auto acceptors = http::listenTcp4(workers, settings().port);
  if (!acceptors) failListen(2);

  // Declared after the contexts, so that they stop before the contexts they post to go away.
  files::ArchivePools archivePools;
  VersionTask versionTask(first.get_executor());
  versionTask.start();
  files::ExpirySweep expirySweep(first.get_executor(), settings().sharedDir,
                                 files::expirySweepPeriod(limits.resumableExpiry));
  expirySweep.start();
  http::HttpServer server(workers, std::move(handler), limits);
  bool stopping = false;  // touched on the first context only
  asio::co_spawn(first, server.serve(std::move(*acceptors)),
                 [&stopping](std::exception_ptr, boost::system::error_code) {
                   if (!stopping) failListen(1);
                 });
  // The other contexts get their work from the first: until the stop, they wait for it.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (unsigned i = 1; i < threads; ++i) idle.push_back(asio::make_work_guard(*workers[i]));

  // Every context then runs out of work once its connections, time-outs and file-system jobs
  // have ended: nothing is abandoned mid-way.
  stopRequests.asyncWait([&] {
    stopping = true;
    versionTask.stop();
    expirySweep.stop();
    for (auto& guard : idle) guard.reset();
    asio::co_spawn(first, server.shutdown(kShutdownGrace), [](std::exception_ptr error) {
      if (error) std::fputs("vexo: the server did not stop cleanly\n", stderr);
    });
  });

  std::vector<std::thread> runners;
  for (unsigned i = 1; i < threads; ++i) runners.emplace_back([ctx = workers[i]] { ctx->run(); });
  first.run();
  for (auto& runner : runners) runner.join();
}

}  // namespace vexo::server
