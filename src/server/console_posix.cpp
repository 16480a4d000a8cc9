#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>

#include "server/console.hpp"
#include "server/options.hpp"

namespace vexo::server {

namespace {

// SIGINT and SIGTERM end serving cleanly; until the server can do that, they wait.
void holdStopSignals(int how) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(how, &stops, nullptr);
}

}  // namespace

void prepareProcess() {
  // A peer that goes away mid-answer must cost one connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit: writing past it must fail that write (EFBIG), not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // A stop asked for during start-up takes effect once serving begins (StopRequests), so that it
  // too ends cleanly.
  holdStopSignals(SIG_BLOCK);
  // Every connection and every file being sent holds a descriptor: allow as many as the system lets
  // us.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string commandName(const std::string& argv0) {
  return programName(argv0);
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

std::string machineName() {
  char machine[256] = {};
  if (::gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';
  return machine;
}

std::filesystem::path hostsFilePath() {
  return "/etc/hosts";
}

struct StopRequests::State {
  explicit State(boost::asio::io_context& context) : signals(context, SIGINT, SIGTERM) {}
  boost::asio::signal_set signals;
};

StopRequests::StopRequests(boost::asio::io_context& context)
    : state_(std::make_unique<State>(context)) {
  // The signal set now takes them: those held since start-up are delivered.
  holdStopSignals(SIG_UNBLOCK);
}

StopRequests::~StopRequests() = default;

void StopRequests::asyncWait(std::function<void()> onStop) {
  state_->signals.async_wait([onStop = std::move(onStop)](boost::system::error_code ec, int) {
    if (!ec) onStop();
  });
}

}  // namespace vexo::server
