// Command lines: any list of arguments either gives options to run with or ends with a message
// and an exit code of 0 or 1; the usage text can be written at any console width.
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "server/options.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const int width = static_cast<int>(in.number() % 100000);
  const std::string argv0(in.field());
  std::vector<std::string> args;
  for (auto field : in.fields()) args.emplace_back(field);

  const std::string prog = server::programName(argv0);
  fuzz::check(prog == "/" || prog.find('/') == std::string::npos, "program name keeps a directory",
              prog);
  const auto outcome = server::parseCommandLine(args, prog, width);
  if (outcome.kind == server::ParseOutcome::Exit) {
    fuzz::check(outcome.exitCode == 0 || outcome.exitCode == 1, "exit code");
    fuzz::check(!outcome.errText.empty(), "exit without a message");
    fuzz::check(outcome.errText.ends_with('\n'), "message without its line break");
  }
  (void)server::usageText(prog, width);
  return 0;
}
