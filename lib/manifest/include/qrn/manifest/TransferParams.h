#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qrn/common/Uninitialized.h"
#include "qrn/work/WorkDescriptor.h"

namespace qrn {

// A copyable flag that one thread may set while others copy the record it belongs to.
class SharedFlag {
public:
    SharedFlag(bool value = false) : value_(value) {}
    SharedFlag(const SharedFlag& other) : value_(other.value_.load(std::memory_order_relaxed)) {}
    SharedFlag& operator=(const SharedFlag& other) {
        value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    SharedFlag& operator=(bool value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator bool() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> value_;
};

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
    // Files are preallocated; cleared by the preallocation check while events may copy the record.
    SharedFlag preallocate = true;
    // What the time-remaining estimate counts: 0 transferred bytes, 1 verified bytes, else nothing.
    std::int32_t progressMode = 0;
    // The publisher keys (base64 Ed25519) the package manifest and files must be signed with;
    // empty: no signature is needed. Set when the transfer is made, kept in its stored record
    // and never changed after: the works read it without a lock.
    std::vector<std::string> publicKeys;
    // Set with the keys. Stored beside them, so that a record that lost its keys still says
    // that it needs a signature.
    bool signaturesRequired = false;
    // The package's files that were in the destination when the transfer first started
    // (paths relative to it): a cancel with deletion leaves them. Null until that start; kept
    // in the stored record, shared so that copies of the record stay cheap.
    std::shared_ptr<const std::set<std::string>> existingFiles;
};

}  // namespace qrn
