#include "ManifestUrl.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "qrn/manifest/ManifestException.h"

namespace qrn::detail {

std::string ManifestUrl(const std::string& scheme, const std::string& host,
                        const std::string& path) {
    try {
        Poco::URI uri;
        uri.setScheme(scheme);
        uri.setAuthority(host);
        uri.setPath(path);
        return uri.toString();
    } catch (const Poco::Exception&) {
        throw ManifestLocatorException();
    }
}

}  // namespace qrn::detail
