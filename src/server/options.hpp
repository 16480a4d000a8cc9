#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexo::server {

// The command line as the user gave it; `path` is checked to be a directory but not made absolute.
struct Options {
  std::string path = ".";
  std::uint32_t port = 80;
  std::string allow, rule, file;
};

// Either the options to run with, or the end of the process: `errText` goes to standard error and
// the process exits with `exitCode` (0 after help or version output, 1 on an error).
struct ParseOutcome {
  enum Kind { Run, Exit } kind = Run;
  int exitCode = 0;
  std::string errText;
  Options options;
};

// Reads the arguments after the program name. `prog` names the program in messages and help;
// `consoleWidth` is the column count the help text is wrapped to.
ParseOutcome parseCommandLine(std::span<const std::string> args, std::string_view prog,
                              int consoleWidth);

// "usage: <prog> [<flags>]" and the list of visible options with their help texts.
std::string usageText(std::string_view prog, int consoleWidth);

// The last component of a path (the one the program was started under, or a --path value);
// on Windows "\\" separates components too.
std::string programName(std::string_view argv0);

}  // namespace vexo::server
