#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qrn::publish {

// The qrn-pack command: `args` without the program name. Reports on `out` and `err` and returns
// the exit status (0 done, 1 refused or failed, 2 wrong usage). Thread-safe as Publish is.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qrn::publish
