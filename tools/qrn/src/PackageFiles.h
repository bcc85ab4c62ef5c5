#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qrn/common/TransferConfig.h"

namespace qrn::cli {

// The relative paths of the files of a package version, read from the configuration's manifest
// host. A stored transfer from an earlier run knows its folder but not its files; deleting them
// needs this list. Throws std::runtime_error. Thread-safe.
std::vector<std::string> FetchPackageFiles(const TransferConfig& config,
                                           const std::string& partnerId,
                                           const std::string& packageId,
                                           const std::string& versionId);

struct DeleteOutcome {
    std::size_t deleted = 0;
    // Why each file that was in the way was left: a symbolic link at its place or on the way
    // to it, a folder where the file belongs, a path leaving the folder, no permission.
    std::vector<std::string> refused;
};

// Deletes those of `files` that exist below `folder`, then the folders they leave empty (never
// `folder` itself). Nothing is deleted through a symbolic link below `folder`, so whatever lies
// there cannot turn the deletion to other files. Thread-safe.
DeleteOutcome DeletePackageFiles(const std::string& folder, const std::vector<std::string>& files);

}  // namespace qrn::cli
