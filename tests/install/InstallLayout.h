#pragma once

#include <set>
#include <string>

#include "qrn/testing/ChildProcess.h"

namespace qrn::testing {

// What this build tree installs, relative to the install prefix (as GNUInstallDirs lays it out).
struct InstallLayout {
    // Every header below lib/*/include, the archives, the CMake package and qrn.pc.
    static std::set<std::string> DevFiles();
    // The programs and the PAC helper, their manual pages and bash completions.
    static std::set<std::string> ToolFiles();
    // The programs and the PAC helper.
    static std::set<std::string> ProgramFiles();
    // Both.
    static std::set<std::string> AllFiles();
};

// Every regular file and symbolic link below `folder`, relative to it.
std::set<std::string> FilesBelow(const std::string& folder);

// `cmake --install` of the build tree into `prefix`; "" on success, else what the command said.
std::string InstallInto(const std::string& prefix);

// The command line and its output, for a failure message.
std::string Describe(const std::string& program, const std::vector<std::string>& args,
                     const RunResult& result);

}  // namespace qrn::testing
