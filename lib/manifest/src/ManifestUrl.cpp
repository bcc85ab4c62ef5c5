/*
 * Builds the URL from two parts: scheme and host must first form a valid origin, then the encoded
 * path is appended.
 */
#include "ManifestUrl.h"

#include "qrn/http/Url.h"
#include "qrn/manifest/ManifestException.h"

namespace qrn::detail {

std::string ManifestUrl(const std::string& scheme, const std::string& host,
                        const std::string& path) {
    const std::optional<std::string> origin = http::OriginOfAuthority(scheme, host);
    if (!origin) throw ManifestLocatorException();
    return *origin + http::PercentEncode(path, "?#");
}

}  // namespace qrn::detail
