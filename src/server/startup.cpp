#include "server/startup.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/locale/utf.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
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
#include "server/limits_env.hpp"
#include "server/options.hpp"
#include "server/version_check.hpp"
#include "web/asset_fs.hpp"

namespace vexo::server {

namespace {

// Answers under way when the server is told to stop get this long to finish: enough for a page or
// an ordinary file, short enough that whoever stops the server is not kept waiting.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// SIGINT and SIGTERM end serving cleanly; until the server can do that, they wait.
void holdStopSignals(int how) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(how, &stops, nullptr);
}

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

[[noreturn]] void failListen(int code) {
  std::fprintf(stderr, "listen on %u fail\n", settings().port);
  std::exit(code);
}

// Every address of the machine's interfaces, loopback included, as text.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return out;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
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
  }
  ::freeifaddrs(interfaces);
  return out;
}

// The hosts file, or nothing when it cannot be read: it only ever adds names.
std::string hostsFileText() {
  constexpr std::size_t kMaxHostsFileBytes = 64 << 20;  // far beyond any real one
  std::ifstream file("/etc/hosts", std::ios::binary);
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
  // A peer that goes away mid-answer must cost one connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit: writing past it must fail that write (EFBIG), not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // A stop asked for during start-up takes effect once serving begins (listenAndServe), so that
  // it too ends cleanly.
  holdStopSignals(SIG_BLOCK);
  // Every connection and every file being sent holds a descriptor: allow as many as the system lets
  // us.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  http::tuneAllocator();
  access::authority();  // the initial state: no accounts, the guest may read and write
  web::initAssetTables();
  auto& s = settings();
  s.makerHost = envOr("VEXO_MAKER_HOST", "vexo.example");
  s.makerContact = envOr("VEXO_MAKER_CONTACT", "support@vexo.example");
  s.websiteAddress = "http://" + s.makerHost + "/vexo";
  const char* serialZip = std::getenv("VEXO_ZIP_SERIAL");
  s.serialZip = serialZip && *serialZip && std::string_view(serialZip) != "0";
  char machine[256] = {};
  if (::gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';
  const char* hosts = std::getenv("VEXO_HOSTS");
  access::acceptedHosts() = access::acceptedHostNames(
      machine, hosts ? hosts : "", access::hostsFileNames(hostsFileText(), interfaceAddresses()));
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
  asio::signal_set stopSignals(first, SIGINT, SIGTERM);
  holdStopSignals(SIG_UNBLOCK);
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
  stopSignals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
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
