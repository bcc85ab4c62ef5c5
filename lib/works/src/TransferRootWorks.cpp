/*
 * Builds the tree of works for a transfer and wraps it in a workflow on the transfer pool. The
 * root runs in sequence: first the initialization, then a deferred work, then, for trees that
 * change files and where the configuration allows it, the step that lets programs run. The
 * deferred work joins the first two: it exists before the package is known, and the last
 * initialization step receives it. Downloading and verifying share these templates and differ in
 * their Tree parameter.
 */
#include "qrn/works/TransferRootWorks.h"

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/LogManager.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/work/DeferredWork.h"
#include "qrn/work/StandardWorkflow.h"

#include "detail/FileTransferWorks.h"
#include "detail/MakeWork.h"
#include "detail/ManifestWorks.h"
#include "detail/RootWorks.h"

namespace qrn {

namespace {

// A workflow over a new root of type Root, on the transfer pool.
template <class Root>
std::shared_ptr<Workflow> CreateWorkflowOver(std::shared_ptr<TransferWorkInterface> transfer) {
    // Taken before the transfer is moved into the root, since the pointer is empty afterwards. The
    // reference stays good because the root now holds the transfer.
    const TransferBehavior& behavior = transfer->Behavior();
    auto root = Root::Create(std::move(transfer));
    return StandardWorkflow::Create(root, behavior.transferWorkManager,
                                    static_cast<std::size_t>(behavior.config.workflowConcurrency));
}

}  // namespace

// InitializeWork

template <class Tree>
std::shared_ptr<InitializeWork<Tree>> InitializeWork<Tree>::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<DeferredWork> deferredWork) {
    // The steps run in this order, and each relies on those before it: the geofence follows the
    // geolocation, and the works for the package come last, after the manifests. Each step gets
    // its own copy of the transfer pointer, which is moved away only once the list is complete.
    detail::WorkList steps{
        GetManifestsWork::Create(transfer),
        GetGeolocationWork::Create(
            transfer, static_cast<std::size_t>(transfer->Behavior().config.geolocationRetries)),
        GeofenceWork::Create(transfer),
        ConstructFromPackageWork<Tree>::Create(transfer, std::move(deferredWork))};
    return detail::MakeComposite<InitializeWork>(std::move(steps), std::move(transfer));
}

// The sequence is given transfer_ because the parameter has already been moved from. This needs
// TransferWork to be initialized first, which the order of the bases in the class decides, not the
// order written here.
template <class Tree>
InitializeWork<Tree>::InitializeWork(std::shared_ptr<TransferWorkInterface> transfer,
                                     std::size_t reserve)
    : TransferWork(std::move(transfer)), SequentialWork(transfer_->OnInitialize(), reserve) {
    AddCompleteCallback(CompletionLogger(LogLevel::Routine));
}

// The name comes from the tree type, so that a description tells a download from a verification.
template <class Tree>
void InitializeWork<Tree>::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, Tree::kInitializeName, TransferDescription::Full);
}

// PackageRootWork

template <class Tree>
std::shared_ptr<PackageRootWork<Tree>> PackageRootWork<Tree>::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    // One object goes to two places: the initialization gets it to pass on to its last step, and
    // the root runs it as its own second step. It must stay behind the initialization in the list.
    auto deferred = DeferredWork::Create(CompletionLogger(*transfer, LogLevel::Routine));
    detail::WorkList steps{InitializeWork<Tree>::Create(transfer, deferred), deferred};
    // Programs are allowed to run only once every chunk passed its checks, its digest among
    // them where the manifest gives one.
    if constexpr (Tree::kChangesFiles) {
        // For a tree that leaves files alone this block is not even compiled in, whatever the
        // configuration says.
        if (transfer->Behavior().config.allowExecute) {
            steps.push_back(AllowExecuteWork::Create(transfer));
        }
    }
    return detail::MakeComposite<PackageRootWork>(std::move(steps), std::move(transfer));
}

template <class Tree>
PackageRootWork<Tree>::PackageRootWork(std::shared_ptr<TransferWorkInterface> transfer,
                                       std::size_t reserve)
    : TransferWork(std::move(transfer)), SequentialWork(transfer_->OnWorkComplete(), reserve) {
    AddCompleteCallback(CompletionLogger(LogLevel::Notable));
}

template <class Tree>
void PackageRootWork<Tree>::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, Tree::kRootName, TransferDescription::Full);
}

// The member functions are defined in this source file, so other files can link only against the
// trees instantiated here. A new tree type needs its own pair of lines.
template class InitializeWork<DownloadTree>;
template class InitializeWork<VerifyTree>;
template class PackageRootWork<DownloadTree>;
template class PackageRootWork<VerifyTree>;

// Factories

std::shared_ptr<Workflow> TransferPackageWorkflowFactory::CreateWorkflow(
    std::shared_ptr<TransferWorkInterface> transfer) {
    // Both factories go through the same helper, so the pool and the concurrency limit are chosen
    // alike; only the root type differs.
    return CreateWorkflowOver<TransferPackageWork>(std::move(transfer));
}

std::shared_ptr<Workflow> VerifyTransferWorkflowFactory::CreateWorkflow(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return CreateWorkflowOver<VerifyTransferWork>(std::move(transfer));
}

}  // namespace qrn
