#pragma once

#include <memory>

#include "qrn/work/SequentialWork.h"

#include "detail/TransferWork.h"
#include "detail/WorkTrees.h"

namespace qrn {

class DeferredWork;

// Initialization of a transfer: the manifests side by side, the geolocation, the geofence, then
// the tree's file layer into the deferred work.
template <class Tree>
class InitializeWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<InitializeWork> Create(std::shared_ptr<TransferWorkInterface> transfer,
                                                  std::shared_ptr<DeferredWork> deferredWork);
    // "name", then the transfer's parameters.
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    friend struct detail::WorkAccess;
    InitializeWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t reserve);
};

// The root of a tree: its initialization, the file layer that this builds, the signature check
// when the configuration trusts a publisher key, and, in a tree that changes files, the execute
// permissions when configured.
template <class Tree>
class PackageRootWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<PackageRootWork> Create(std::shared_ptr<TransferWorkInterface> transfer);
    // "name", then the transfer's parameters.
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    friend struct detail::WorkAccess;
    PackageRootWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t reserve);
};

using InitializeTransferWork = InitializeWork<DownloadTree>;
using InitializeVerifyWork = InitializeWork<VerifyTree>;
// The root of a download.
using TransferPackageWork = PackageRootWork<DownloadTree>;
// The root of a verification of a package already on disk.
using VerifyTransferWork = PackageRootWork<VerifyTree>;

}  // namespace qrn
