#include "qrn/manifest/TransferManifest.h"

#include "qrn/manifest/ManifestException.h"

#include "TreeReading.h"

namespace qrn {

void TransferManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        params = TransferParams();
        params.transferId = detail::RequiredText(tree, "transferId");
        params.partnerId = detail::RequiredText(tree, "partnerId");
        params.packageId = detail::RequiredText(tree, "packageId");
        params.versionId = detail::RequiredText(tree, "versionId");
        params.destPath = detail::RequiredText(tree, "destPath");
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

void TransferManifest::Write(boost::property_tree::ptree& tree) const {
    try {
        params.Describe(tree);
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

}  // namespace qrn
