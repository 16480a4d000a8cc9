#pragma once
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What start-up needs of the process and its console, the same on every platform:
// console_posix.cpp (signals, rlimits, the terminal) and console_windows.cpp (the console's code
// page and control events, the wide command line).
namespace vexo::server {

// The first step: a peer or a file-size limit that would end the process fails one call instead;
// the requests to stop are held until StopRequests takes them; the open-file limit is raised as
// far as the system lets us; console output is UTF-8.
void prepareProcess();

// The command line in UTF-8, the program's name first.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The program's name in messages, from the path it was started under: its last component, on
// Windows without ".exe" (the name typed to start it).
std::string commandName(const std::string& argv0);

// Columns of the console behind standard error (COLUMNS when set); 80 when unknown.
int consoleWidth();

// The machine's own host name; "" when unknown.
std::string machineName();

// The system's hosts file.
std::filesystem::path hostsFilePath();

// The requests to stop the server: SIGINT and SIGTERM on Linux; Ctrl+C, Ctrl+Break, closing the
// console window, logging off and shutting down on Windows. A request made since prepareProcess()
// is delivered once a StopRequests waits; later ones are ignored while the server stops.
class StopRequests {
 public:
  explicit StopRequests(boost::asio::io_context& context);
  ~StopRequests();  // the server has stopped: a console that is closing may let the process end
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // `onStop` runs on the context at the first request.
  void asyncWait(std::function<void()> onStop);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexo::server
