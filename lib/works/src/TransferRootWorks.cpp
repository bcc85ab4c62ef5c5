#include "qrn/works/TransferRootWorks.h"

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/LogManager.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/work/DeferredWork.h"
#include "qrn/work/StandardWorkflow.h"
#include "qrn/works/FileTransferWorks.h"
#include "qrn/works/InitializeWorks.h"
#include "qrn/works/SignatureWorks.h"
#include "qrn/works/VerifyWorks.h"

namespace qrn {

namespace {

// Signatures are checked only when the configuration trusts a publisher key.
bool ChecksSignatures(const TransferWorkInterface& transfer) {
    return !transfer.Behavior().config.publicEdKeys.empty();
}

std::size_t PackageSteps(const TransferWorkInterface& transfer) {
    return 2 + (ChecksSignatures(transfer) ? 1 : 0) +
           (transfer.Behavior().config.allowExecute ? 1 : 0);
}

}  // namespace

// TransferPackageWork

std::shared_ptr<TransferPackageWork> TransferPackageWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    std::shared_ptr<TransferPackageWork> work(new TransferPackageWork(std::move(transfer)));
    work->ConstructChildren();
    return work;
}

TransferPackageWork::TransferPackageWork(std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer), SequentialWork(transfer->OnWorkComplete(), PackageSteps(*transfer)) {
    AddCompleteCallback(CompletionLogger(*transfer, true));
}

void TransferPackageWork::ConstructChildren() {
    auto deferred = DeferredWork::Create(CompletionLogger(*transfer, false));
    AddWorkToSequence(InitializeTransferWork::Create(transfer, deferred));
    AddWorkToSequence(deferred);
    // Nothing downloaded becomes executable before its publisher's signature is checked.
    if (ChecksSignatures(*transfer))
        AddWorkToSequence(VerifyPackageSignaturesWork::Create(transfer));
    if (transfer->Behavior().config.allowExecute) {
        AddWorkToSequence(AllowExecuteWork::Create(transfer));
    }
}

void TransferPackageWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "TransferPackageWork");
    DescribeTransfer(tree, false);
}

// InitializeVerifyWork

std::shared_ptr<InitializeVerifyWork> InitializeVerifyWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<DeferredWork> deferredWork) {
    std::shared_ptr<InitializeVerifyWork> work(new InitializeVerifyWork(std::move(transfer)));
    work->ConstructChildren(std::move(deferredWork));
    return work;
}

InitializeVerifyWork::InitializeVerifyWork(std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer), SequentialWork(transfer->OnInitialize(), 4) {
    AddCompleteCallback(CompletionLogger(*transfer, false));
}

void InitializeVerifyWork::ConstructChildren(std::shared_ptr<DeferredWork> deferredWork) {
    AddWorkToSequence(GetManifestsWork::Create(transfer));
    AddWorkToSequence(GetGeolocationWork::Create(
        transfer, static_cast<std::size_t>(transfer->Behavior().config.geolocationRetries)));
    AddWorkToSequence(GeofenceWork::Create(transfer));
    AddWorkToSequence(ConstructVerifyFromPackageWork::Create(transfer, std::move(deferredWork)));
}

void InitializeVerifyWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "InitializeVerifyWork");
    DescribeTransfer(tree, false);
}

// VerifyTransferWork

std::shared_ptr<VerifyTransferWork> VerifyTransferWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    std::shared_ptr<VerifyTransferWork> work(new VerifyTransferWork(std::move(transfer)));
    work->ConstructChildren();
    return work;
}

VerifyTransferWork::VerifyTransferWork(std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer),
      SequentialWork(transfer->OnWorkComplete(), ChecksSignatures(*transfer) ? 3 : 2) {
    AddCompleteCallback(CompletionLogger(*transfer, true));
}

void VerifyTransferWork::ConstructChildren() {
    auto deferred = DeferredWork::Create(CompletionLogger(*transfer, false));
    AddWorkToSequence(InitializeVerifyWork::Create(transfer, deferred));
    AddWorkToSequence(deferred);
    if (ChecksSignatures(*transfer))
        AddWorkToSequence(VerifyPackageSignaturesWork::Create(transfer));
}

void VerifyTransferWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "VerifyTransferWork");
    DescribeTransfer(tree, false);
}

// Factories

std::shared_ptr<Workflow> TransferPackageWorkflowFactory::CreateWorkflow(
    std::shared_ptr<TransferWorkInterface> transfer) {
    const TransferBehavior& behavior = transfer->Behavior();
    auto root = TransferPackageWork::Create(transfer);
    return StandardWorkflow::Create(root, behavior.transferWorkManager,
                                    static_cast<std::size_t>(behavior.config.workflowConcurrency));
}

std::shared_ptr<Workflow> VerifyTransferWorkflowFactory::CreateWorkflow(
    std::shared_ptr<TransferWorkInterface> transfer) {
    const TransferBehavior& behavior = transfer->Behavior();
    auto root = VerifyTransferWork::Create(transfer);
    return StandardWorkflow::Create(root, behavior.transferWorkManager,
                                    static_cast<std::size_t>(behavior.config.workflowConcurrency));
}

}  // namespace qrn
