#pragma once

#include <cstdint>
#include <optional>

#include "qrn/manifest/Manifest.h"
#include "qrn/manifest/TransferParams.h"

namespace qrn {

// The stored record of one transfer: its identifiers, destination and trust requirement. Every
// other parameter takes its default when read back. Not thread-safe.
class TransferManifest : public InputManifest, public OutputManifest {
public:
    TransferManifest() = default;
    explicit TransferManifest(const TransferParams& params) : params(params) {}

    // Resets the parameters, then reads the five keys (each required; empty values accepted)
    // and the trust requirement, which records written before it was kept lack: then no
    // signature is recorded as needed.
    void Read(const boost::property_tree::ptree& tree) override;
    // "transferId", "partnerId", "packageId", "versionId", "destPath", then "signaturesRequired"
    // ("true" or "false") and "publicKeys" (an array of base64 keys, "" when there is none).
    void Write(boost::property_tree::ptree& tree) const override;

    TransferParams params;
    // When a service that ended found the transfer completed (seconds since 1970, UTC); nothing
    // for a transfer that was not. Read from and written to "completedAt".
    std::optional<std::int64_t> completedAt;
};

}  // namespace qrn
