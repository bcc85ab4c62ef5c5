#pragma once

#include <string>

namespace qrn::file {

// Whether a relative path stays below the folder it is joined to: no ".." element. Relative
// paths of downloaded files come from manifests and must not reach outside the destination.
bool IsContainedRelativePath(const std::string& relative);

}  // namespace qrn::file
