#pragma once

#include "qrn/manifest/Manifest.h"
#include "qrn/manifest/TransferParams.h"

namespace qrn {

// The stored record of one transfer: its identifiers and destination. Every other parameter
// takes its default when read back. Not thread-safe.
class TransferManifest : public InputManifest, public OutputManifest {
public:
    TransferManifest() = default;
    explicit TransferManifest(const TransferParams& params) : params(params) {}

    // Resets the parameters, then reads the five keys (each required; empty values accepted).
    void Read(const boost::property_tree::ptree& tree) override;
    // "transferId", "partnerId", "packageId", "versionId", "destPath".
    void Write(boost::property_tree::ptree& tree) const override;

    TransferParams params;
};

}  // namespace qrn
