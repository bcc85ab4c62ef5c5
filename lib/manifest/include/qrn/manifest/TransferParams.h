#pragma once

#include <cstdint>
#include <string>

#include "qrn/common/Uninitialized.h"
#include "qrn/work/WorkDescriptor.h"

namespace qrn {

// Identity and parameters of one transfer; a copyable record. Not thread-safe: copy it, or guard
// it with the transfer's lock.
class TransferParams : public WorkDescriptor {
public:
    // Each setter assigns and returns the object, so calls chain.
    TransferParams& SetPartnerId(const std::string& id);
    TransferParams& SetPackageId(const std::string& id);
    TransferParams& SetVersionId(const std::string& id);

    // "transferId", "partnerId", "packageId", "versionId" and "destPath" at the top level.
    void Describe(boost::property_tree::ptree& tree) const override;
    // "transferId" only.
    void DescribeTransferId(boost::property_tree::ptree& tree) const;

    std::string transferId = kUninitialized;
    std::string partnerId = kUninitialized;
    std::string packageId = kUninitialized;
    // kUninitialized means the current version.
    std::string versionId = kUninitialized;
    // Destination folder, set when the transfer starts.
    std::string destPath = kUninitialized;
    // The transfer is created suspended.
    bool suspended = false;
    // Files are preallocated; cleared by the preallocation check.
    bool preallocate = true;
    // What the time-remaining estimate counts: 0 transferred bytes, 1 verified bytes, else nothing.
    std::int32_t progressMode = 0;
};

}  // namespace qrn
