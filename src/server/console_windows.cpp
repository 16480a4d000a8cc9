#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "server/console.hpp"
#include "server/options.hpp"

namespace vexo::server {

namespace {

std::string utf8Of(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr,
                                           nullptr);
  std::string out(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

// The console's control events arrive on a thread of their own, from the first step on; the
// server takes them once it serves. Guarded by `mutex`.
struct ConsoleStops {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;          // a stop was asked for
  std::function<void()> deliver;  // set while a StopRequests waits
  bool stopped = false;        // the server has stopped
};

ConsoleStops& consoleStops() {
  static ConsoleStops stops;
  return stops;
}

// Windows ends the process once the handler of closing the window, logging off or shutting down
// returns, and in any case some seconds after the event: the handler waits for the clean stop,
// which the grace of answers under way keeps within that time as far as it can.
constexpr auto kLongestCloseWait = std::chrono::seconds(20);

BOOL WINAPI onConsoleEvent(DWORD event) {
  const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                      event == CTRL_SHUTDOWN_EVENT;
  if (!ending && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  auto& stops = consoleStops();
  {
    // Delivered under the lock, so that the server cannot go away between the look and the post.
    std::lock_guard lock(stops.mutex);
    if (!stops.asked) {
      stops.asked = true;
      if (stops.deliver) stops.deliver();
    }
  }
  if (ending) {
    std::unique_lock lock(stops.mutex);
    stops.changed.wait_for(lock, kLongestCloseWait, [&stops] { return stops.stopped; });
  }
  return TRUE;  // handled: Ctrl+C and Ctrl+Break do not end the process themselves
}

}  // namespace

void prepareProcess() {
  // The server's text is UTF-8, and so is what the console shows. The standard streams pass their
  // bytes as they are, "\n" included, so that what is redirected to a file or a pipe reads the
  // same as on other systems (the console starts a new line at "\n" alone).
  ::SetConsoleOutputCP(CP_UTF8);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  // A stop asked for during start-up takes effect once serving begins (StopRequests), so that it
  // too ends cleanly.
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Windows has no open-file limit to raise: sockets and file handles are bounded by memory, the
  // C runtime's descriptor table by its fixed size (see descriptorBudget), and a write past the
  // disk's end fails that write. A closed peer fails the send that finds it so; no signal is sent.
}

// From the wide command line: the narrow argv holds the ANSI code page's reading of it, which
// cannot spell every name ("D:\共享" on a Western system, for one).
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(utf8Of(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string commandName(const std::string& argv0) {
  std::string name = programName(argv0);
  constexpr std::string_view kExtension = ".exe";
  if (name.size() > kExtension.size()) {
    std::string end = name.substr(name.size() - kExtension.size());
    for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (end == kExtension) name.resize(name.size() - kExtension.size());
  }
  return name;
}

int consoleWidth() {
  if (const char* columns = std::getenv("COLUMNS")) {
    int width = std::atoi(columns);
    if (width > 0) return width;
  }
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  return 80;
}

std::string machineName() {
  wchar_t name[256] = {};
  DWORD length = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return {};
  return utf8Of({name, length});
}

std::filesystem::path hostsFilePath() {
  wchar_t system[MAX_PATH] = {};
  UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  std::filesystem::path dir = length > 0 && length < MAX_PATH ? std::wstring(system, length)
                                                              : std::wstring(L"C:\\Windows\\System32");
  return dir / L"drivers" / L"etc" / L"hosts";
}

struct StopRequests::State {
  boost::asio::io_context& context;
};

StopRequests::StopRequests(boost::asio::io_context& context)
    : state_(std::make_unique<State>(State{context})) {}

StopRequests::~StopRequests() {
  auto& stops = consoleStops();
  std::lock_guard lock(stops.mutex);
  stops.deliver = nullptr;
  stops.stopped = true;
  stops.changed.notify_all();
}

void StopRequests::asyncWait(std::function<void()> onStop) {
  auto& stops = consoleStops();
  auto deliver = [&context = state_->context, onStop = std::move(onStop)] {
    boost::asio::post(context, onStop);
  };
  std::lock_guard lock(stops.mutex);
  if (stops.asked)
    deliver();
  else
    stops.deliver = std::move(deliver);
}

}  // namespace vexo::server
