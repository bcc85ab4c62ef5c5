#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qrn::http::posix {

// The file name of the program that evaluates proxy auto-configuration scripts.
inline constexpr const char* kPacHelperName = "qrn-pac-eval";

// Set to a non-empty value, this variable keeps the lookup away from the build tree, so that a
// test sees what an installed copy finds.
inline constexpr const char* kNoBuildTreeVariable = "QRN_PAC_EVAL_NO_BUILD_TREE";

// Where the helper may be, in the order tried: next to the program; the bundle's Helpers folder
// (X.app/Contents/MacOS/program -> X.app/Contents/Helpers); libexec/qrn beside the program's
// folder; libexec/qrn beside the shared object holding this code (when that is not the program);
// the installed location; the build tree. Empty arguments are skipped.
std::vector<std::string> PacHelperCandidates(const std::string& programPath,
                                             const std::string& objectPath,
                                             const std::string& installPath,
                                             const std::string& buildTreePath);

struct PacHelperSearch {
    // The first candidate that is an executable file.
    std::optional<std::string> found;
    // Every candidate, for a message when none is.
    std::vector<std::string> candidates;
};

// Looks for the helper of this process.
PacHelperSearch FindPacHelper();

}  // namespace qrn::http::posix
