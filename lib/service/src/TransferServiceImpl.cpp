/*
 * Wires the library's components together from one configuration and turns each call made with a
 * transfer id into a lookup followed by a call on the Transfer found. New transfers come from
 * transferManager_ with one of two behaviors, which share the factories, the optimizer and both
 * thread pools. Later calls go through Find, and an id without a transfer yields a plain answer:
 * the Unknown state, false or an empty JSON array. Shutdown and the destructor both suspend the
 * transfers before the pools stop, since running works still use the other members.
 */
#include "TransferServiceImpl.h"

#include <chrono>

#include <boost/property_tree/ptree.hpp>

#include "qrn/common/PlatformVersion.h"
#include "qrn/events/EventType.h"
#include "qrn/events/LibraryVersion.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/service/Transfer.h"

namespace qrn {
namespace {

// Transfer threads started with the service: the package manifest and the node list are fetched
// side by side.
constexpr std::size_t kInitializationThreads = 2;

}  // namespace

// Members are initialized in the order the header declares them, whatever the order written here.
// Many take references to earlier ones, as requestFactory_ does to *proxyFactory_, so moving a
// declaration can hand out a reference to an object not yet built. With proxyTimeouts of {5, 10,
// 20, 30} the proxy factory gets 5, 20, 20, 30. The control pool finishes its queue when stopped,
// the transfer pool drops it. The two behaviors differ in two arguments only: verification takes
// the standard transfer factory and the null analytics manager.
TransferServiceImpl::TransferServiceImpl(const TransferConfig& config)
    : sessionFactory_(),
      // The second value is not read; the third stands in for it.
      proxyFactory_(http::MakeSystemProxyFactory(config.proxyTimeouts[0], config.proxyTimeouts[2],
                                                 config.proxyTimeouts[2], config.proxyTimeouts[3],
                                                 http::TlsOptions{config.caFile, config.tlsMinVersion})),
      requestFactory_(*proxyFactory_, http::TlsOptions{config.caFile, config.tlsMinVersion}),
      filesystem_(file::MakeFilesystem()),
      packageManifestFactory_(config.manifestHost, requestFactory_, config.manifestConnectTimeout,
                              config.manifestTimeout, config.maxPackageManifestSize,
                              config.maxPackageFiles, config.urlScheme),
      nodeListManifestFactory_(config.manifestHost, requestFactory_, config.manifestConnectTimeout,
                               config.manifestTimeout, config.maxNodeListSize, config.urlScheme,
                               config.maxNodes),
      geolocationManifestFactory_(WithUrlScheme(config.geolocationUrl, config.urlScheme),
                                  requestFactory_, config.geolocationConnectTimeout,
                                  config.geolocationTimeout, config.maxGeolocationSize),
      packageWorkflowFactory_(),
      verifyWorkflowFactory_(),
      manifestStore_(config.transfersPath, *filesystem_),
      storedTransferFactory_(manifestStore_, packageWorkflowFactory_),
      standardTransferFactory_(verifyWorkflowFactory_),
      transferManager_(manifestStore_),
      optimizer_(config),
      analyticsManager_(requestFactory_, sessionFactory_, config.analyticsConnectTimeout,
                        config.analyticsTimeout, config.analyticsRetries,
                        config.analyticsEventsHost, config.analyticsTransferHost,
                        config.maxAnalyticsResponseSize, config.urlScheme,
                        std::chrono::milliseconds(config.analyticsShutdownGrace)),
      nullAnalyticsManager_(),
      logManager_(static_cast<EventType>(config.logEventTypes), config.logsPath, *filesystem_),
      controlWorkManager_(config.controlThreads, true),
      // The initialization's works find threads waiting; the transfer starts the rest.
      transferWorkManager_(config.transferThreads, false, kInitializationThreads),
      transferBehavior_(config, sessionFactory_, requestFactory_, *filesystem_,
                        packageManifestFactory_, nodeListManifestFactory_,
                        geolocationManifestFactory_, storedTransferFactory_, optimizer_,
                        analyticsManager_, logManager_, controlWorkManager_, transferWorkManager_),
      verifyBehavior_(config, sessionFactory_, requestFactory_, *filesystem_,
                      packageManifestFactory_, nodeListManifestFactory_,
                      geolocationManifestFactory_, standardTransferFactory_, optimizer_,
                      nullAnalyticsManager_, logManager_, controlWorkManager_,
                      transferWorkManager_) {
    // Set before the event below is tracked, so the limit is already known when this constructor
    // logs for the first time.
    logManager_.SetMaxFiles(config.maxLogFiles);
    // The current time is passed as whole seconds since the epoch, with the fraction cut off:
    // 1000.9 seconds become 1000. Pruning happens before the constructor returns, so no caller can
    // look up a record while it is being removed.
    transferManager_.PruneCompleted(
        config.completedRecordDays, config.maxCompletedRecords,
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Building the tree allocates and can throw as well, so it sits inside the try together with
    // the tracking. An exception that left this body would fail the construction and destroy every
    // member, without running the destructor below.
    try {
        boost::property_tree::ptree tree;
        tree.put("event", "ServiceInitialize");
        tree.put("qrnVersion", kLibraryVersion);
        tree.put("osVersion", GlobalCachedPlatformVersion);
        logManager_.CopyAndTrackEvent(EventType::Transfer, tree);
    } catch (...) {
        // A service that cannot log still works.
    }
}

// Must not run on a thread of either pool, because destroying the pools joins their threads. After
// Shutdown it suspends again and the pools' Stop runs a second time, which Stop allows.
TransferServiceImpl::~TransferServiceImpl() {
    // Stored transfers keep their records for a later run. The members then go in reverse
    // order: queued transfer works are dropped, queued control tasks still run.
    transferManager_.SuspendAllTransfers();
}

// Leaves all members alive, so calls that arrive later still reach existing objects, but a handler
// posted to a stopped pool never runs. Like the destructor, it must not be called from a pool
// thread.
void TransferServiceImpl::Shutdown() {
    // The destructor's work, in its order: the members that run works, from the last declared.
    transferManager_.SuspendAllTransfers();
    // Queued transfer works are dropped here and the running ones waited for. The control pool is
    // still up at this point, so control tasks that those works post before they end can still
    // run.
    transferWorkManager_.Stop();
    // Runs the control tasks already queued, then joins. A transfer work that one of them posts is
    // lost, as that pool has already stopped.
    controlWorkManager_.Stop();
    // The works get the log and analytics managers through the behaviors, so these are shut down
    // only once both pools have joined their threads.
    logManager_.Shutdown();
    nullAnalyticsManager_.Shutdown();
    analyticsManager_.Shutdown();
}

// Returns an empty pointer when there is no transfer for the id, which every caller tests. A
// transfer rebuilt from its record gets transferBehavior_, the behavior wired to the manifest
// store. The returned shared pointer keeps the transfer alive during the caller's operation, even
// if the manager lets go of it meanwhile.
std::shared_ptr<Transfer> TransferServiceImpl::Find(const std::string& transferId) const {
    return transferManager_.GetTransfer(transferId, transferBehavior_);
}

// progressMode keeps its default here, unlike in InitializeVerifyTransfer. When no transfer could
// be created, the status carries the error alone, without a transfer id.
TransferStatus TransferServiceImpl::InitializeTransfer(const std::string& partnerId,
                                                       const std::string& packageId,
                                                       const std::string& versionId) {
    TransferParams params;
    params.SetPartnerId(partnerId).SetPackageId(packageId).SetVersionId(versionId);
    std::shared_ptr<Transfer> transfer = transferManager_.CreateTransfer(params, transferBehavior_);
    if (!transfer) {
        return TransferStatus(TransferError::Internal);  // shutting down
    }
    return transfer->Initialize();
}

// False has two meanings: the transfer said no, or there is no transfer for the id. Although
// const, the lookup may bring a stored transfer back into the manager's map.
bool TransferServiceImpl::CanTransferTo(const std::string& transferId,
                                        const std::string& destPath) const {
    auto transfer = Find(transferId);
    return transfer ? transfer->CanTransferTo(destPath) : false;
}

// False covers an id without a transfer, a copy the transfer reports as not done, and an exception
// thrown while copying; the caller cannot tell them apart.
bool TransferServiceImpl::CopyFromSource(const std::string& transferId,
                                         const std::string& sourcePath,
                                         const std::string& destPath) const {
    auto transfer = Find(transferId);
    try {
        return transfer ? transfer->CopyFromSource(sourcePath, destPath) : false;
    } catch (...) {
        // A failed copy is an answer, not an exception: the contract never throws.
        return false;
    }
}

// The Unknown status carries the requested id back, so a caller handling several transfers can
// tell which one was not found. The operations below answer in the same way.
TransferStatus TransferServiceImpl::StartTransfer(const std::string& transferId,
                                                  const std::string& destPath) {
    auto transfer = Find(transferId);
    return transfer ? transfer->Start(destPath)
                    : TransferStatus(transferId, TransferState::Unknown);
}

TransferStatus TransferServiceImpl::GetTransferStatus(const std::string& transferId) const {
    auto transfer = Find(transferId);
    return transfer ? transfer->GetStatus() : TransferStatus(transferId, TransferState::Unknown);
}

TransferStatus TransferServiceImpl::PauseTransfer(const std::string& transferId) {
    auto transfer = Find(transferId);
    return transfer ? transfer->Pause() : TransferStatus(transferId, TransferState::Unknown);
}

TransferStatus TransferServiceImpl::ResumeTransfer(const std::string& transferId) {
    auto transfer = Find(transferId);
    return transfer ? transfer->Resume() : TransferStatus(transferId, TransferState::Unknown);
}

TransferStatus TransferServiceImpl::RetryTransfer(const std::string& transferId) {
    auto transfer = Find(transferId);
    return transfer ? transfer->Retry() : TransferStatus(transferId, TransferState::Unknown);
}

TransferStatus TransferServiceImpl::SuspendTransfer(const std::string& transferId) {
    auto transfer = Find(transferId);
    return transfer ? transfer->Suspend() : TransferStatus(transferId, TransferState::Unknown);
}

// For a transfer kept by an earlier run there are two steps: Find rebuilds the object from its
// record, and Restore is then called on that object.
TransferStatus TransferServiceImpl::RestoreTransfer(const std::string& transferId) {
    auto transfer = Find(transferId);
    return transfer ? transfer->Restore() : TransferStatus(transferId, TransferState::Unknown);
}

// deleteFiles matters only when a transfer is found. Otherwise just the stored record goes and no
// package files are touched from here.
TransferStatus TransferServiceImpl::CancelTransfer(const std::string& transferId,
                                                   bool deleteFiles) {
    auto transfer = Find(transferId);
    if (!transfer) {
        // A record that cannot be read (empty, damaged, another id) restores nothing; the
        // cancel still removes it, so that it is not listed for ever.
        manifestStore_.Delete(transferId);
        return TransferStatus(transferId, TransferState::Unknown);
    }
    return transfer->Cancel(deleteFiles);
}

// verifyBehavior_ builds transfers with a factory that is given no manifest store, so a later run
// has no record from which Find could bring this one back.
TransferStatus TransferServiceImpl::InitializeVerifyTransfer(const std::string& partnerId,
                                                             const std::string& packageId,
                                                             const std::string& versionId) {
    TransferParams params;
    params.SetPartnerId(partnerId).SetPackageId(packageId).SetVersionId(versionId);
    // Nothing is received: the time remaining follows the verified bytes.
    params.progressMode = 1;
    std::shared_ptr<Transfer> transfer = transferManager_.CreateTransfer(params, verifyBehavior_);
    if (!transfer) {
        return TransferStatus(TransferError::Internal);  // shutting down
    }
    return transfer->Initialize();
}

// An empty JSON array stands both for an id without a transfer and for statistics that could not
// be written, so the caller can parse the result the same way in either case.
std::string TransferServiceImpl::GetNodeStatistics(const std::string& transferId) const {
    auto transfer = Find(transferId);
    try {
        return transfer ? transfer->GetNodeStatistics() : "[]";
    } catch (...) {
        // Statistics are a report; a failure to write them is not the caller's problem.
        return "[]";
    }
}

}  // namespace qrn
