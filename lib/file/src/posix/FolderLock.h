#pragma once

#include <memory>
#include <string>

namespace qrn::file::posix {

// An exclusive flock on the folder `root` itself, held while the result lives; see
// Filesystem::LockFolder. Throws InUseException when another open of the folder holds it.
// Thread-safe.
std::shared_ptr<void> LockFolder(const std::string& root);

}  // namespace qrn::file::posix
