#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qrn::cli {

// Exit statuses besides 0 and 10 + the transfer error.
constexpr int kExitFailed = 1;      // canceled, unknown id, could not start
constexpr int kExitUsage = 2;       // bad command line
constexpr int kExitSettings = 3;    // a resume without the settings its transfer was started with
constexpr int kExitSignaled = 130;  // suspended by SIGINT, SIGTERM or SIGHUP

// Runs one invocation (the arguments after the program name) and returns the exit status.
// Installs signal handlers and may change the process environment: call once, from main.
// Given `end`, a command that ran hands its status to `end` once the service has shut down,
// before the session is taken apart; `end` may end the process there.
int RunClient(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const std::function<void(int)>& end = {});

}  // namespace qrn::cli
