/*
 * Fills a geolocation manifest from a parsed answer: ip and country_code are required, the four
 * other texts default to empty, and a standard exception on the way becomes a
 * ManifestParseException.
 */
#include "qrn/manifest/GeolocationManifest.h"

#include "qrn/manifest/ManifestException.h"

#include "TreeReading.h"

namespace qrn {

void StandardGeolocationManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        ipAddress_ = detail::RequiredText(tree, "ip");
        codeAlpha2_ = detail::RequiredText(tree, "country_code");
        name_ = detail::OptionalText(tree, "country_name", "");
        codeAlpha3_ = detail::OptionalText(tree, "country_code3", "");
        continent_ = detail::OptionalText(tree, "continent_code", "");
        isp_ = detail::OptionalText(tree, "isp", "");
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
    // Present but empty is refused too; the fields are already assigned by then.
    if (ipAddress_.empty() || codeAlpha2_.empty()) throw ManifestParseException();
}

}  // namespace qrn
