// The geolocation service's JSON answer, read as the geolocation source reads it. The reader may
// only accept or throw ManifestParseException; an accepted answer names an address and a
// country.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/ManifestException.h"

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::stringstream in(qrn::fuzz::Text(data, size));
    boost::property_tree::ptree tree;
    try {
        qrn::DocumentParser::ReadJson(in, tree);
        qrn::StandardGeolocationManifest geo;
        geo.Read(tree);
        qrn::fuzz::Check(!geo.IpAddress().empty() && !geo.CodeAlpha2().empty());
    } catch (const qrn::ManifestParseException&) {
    }
    return 0;
}
