#include "PathRules.h"

#include <boost/filesystem/path.hpp>

namespace qrn::file {

bool IsContainedRelativePath(const std::string& relative) {
    for (const auto& element : boost::filesystem::path(relative)) {
        if (element == "..") return false;
    }
    return true;
}

}  // namespace qrn::file
