/*
 * Holds the identifying values of a transfer, set through chainable setters, and writes them as
 * text into a property tree.
 */
#include "qrn/manifest/TransferParams.h"

namespace qrn {

TransferParams& TransferParams::SetPartnerId(const std::string& id) {
    partnerId = id;
    return *this;
}

TransferParams& TransferParams::SetPackageId(const std::string& id) {
    packageId = id;
    return *this;
}

TransferParams& TransferParams::SetVersionId(const std::string& id) {
    versionId = id;
    return *this;
}

void TransferParams::DescribeTransferId(boost::property_tree::ptree& tree) const {
    tree.put("transferId", transferId);
}

// TransferManifest::Write then fetches these five keys with get_child, which throws on a missing
// one, so empty values are put too.
void TransferParams::Describe(boost::property_tree::ptree& tree) const {
    DescribeTransferId(tree);
    tree.put("partnerId", partnerId);
    tree.put("packageId", packageId);
    tree.put("versionId", versionId);
    tree.put("destPath", destPath);
}

}  // namespace qrn
