#pragma once

#include <string>

namespace qrn::detail {

// scheme "://" host path, with the path percent-encoded by the URI rules;
// ManifestLocatorException when no URI can be built (for example an invalid port).
std::string ManifestUrl(const std::string& scheme, const std::string& host,
                        const std::string& path);

}  // namespace qrn::detail
