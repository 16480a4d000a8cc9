#include <memory>
#include <string>
#include <vector>

#include "access/filter_router.hpp"
#include "server/routes.hpp"
#include "server/startup.hpp"

int main(int argc, char** argv) {
  using namespace vexo;
  server::initialiseProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  server::readCommandLine(args, argc > 0 ? argv[0] : "vexo");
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
  server::listenAndServe([filter](http::Exchange& ex) { return filter->serve(ex); }, limits);
  return 0;
}
