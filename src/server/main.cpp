/*
 * Runs the start-up steps one after another, then serves through a single filter built over the
 * route table. The steps other than reading the command line and the limits hand nothing back to
 * main.
 */
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "access/filter_router.hpp"
#include "server/console.hpp"
#include "server/routes.hpp"
#include "server/startup.hpp"

int main(int argc, char** argv) {
  using namespace vexo;
  server::initialiseProcess();
  const std::vector<std::string> commandLine = server::commandLineArguments(argc, argv);
  const std::span<const std::string> args(commandLine);
  // With an empty argument list, subspan(1) and front() would be undefined, hence both tests.
  // `args` is a view of commandLine, which must stay alive.
  server::readCommandLine(args.empty() ? args : args.subspan(1),
                          args.empty() ? std::string("vexo") : args.front());
  server::loadSigningKey();
  const ServerLimits limits = server::loadServerLimits();
  server::loadSharedPages();
  server::makeSharedDirAbsolute();
  server::trialListen();
  server::applyAllowText();
  server::applyRuleText();
  server::readConfigurationFile();
  server::probeSharedDir();
  server::checkAccountNames();
  server::showBanner();

  auto routes = std::make_shared<const access::RouteTable>(server::allRoutes());
  auto filter = std::make_shared<const access::filterRouter>(access::filterRouter{routes});
  // The handler holds a shared pointer, so copies of it use the same constant filter.
  server::listenAndServe([filter](http::Exchange& ex) { return filter->serve(ex); }, limits);
  return 0;
}
