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

// Deletes those of `files` that exist below `folder`, then the folders they leave empty (never
// `folder` itself). A path that would leave `folder` is skipped. Returns the files deleted.
std::size_t DeletePackageFiles(const std::string& folder, const std::vector<std::string>& files);

}  // namespace qrn::cli
