#pragma once
#include <boost/asio/io_context.hpp>
#include <span>
#include <string>

#include "core/limits.hpp"
#include "http/router.hpp"

namespace vexo::server {

// Start-up, one call per step, in the order the server runs them. Each step that can stop the
// process writes its message to standard error and exits with the step's code.
void initialiseProcess();                                                           // step 0
void readCommandLine(std::span<const std::string> args, const std::string& argv0);  // step 1
void loadSigningKey();            // the session key setting; a malformed one stops here
ServerLimits loadServerLimits();  // time-outs, disk reserve; a malformed one stops here
void loadSharedPages();           // VEXO_SHARED_PAGES; a malformed one stops here
void makeSharedDirAbsolute();     // step 2
void trialListen();               // step 3
void applyAllowText();            // step 4
void applyRuleText();             // step 5
void readConfigurationFile();     // step 6
// How the shared directory's file system compares names, so that rules hold for every spelling.
void probeSharedDir();
void checkAccountNames();  // a name that is not UTF-8 cannot log in: exit 3
void showBanner();         // step 7
// Steps 8 and 11 to 13: starts the version task and serves until SIGINT or SIGTERM; then lets
// answers under way finish for a short while, ends the rest and returns once every connection,
// pool and temporary file is gone.
void listenAndServe(http::Handler handler, const ServerLimits& limits);

}  // namespace vexo::server
