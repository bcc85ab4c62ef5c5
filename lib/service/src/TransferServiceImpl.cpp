#include "TransferServiceImpl.h"

#include <boost/property_tree/ptree.hpp>

#include "qrn/common/PlatformVersion.h"
#include "qrn/events/EventType.h"
#include "qrn/events/LibraryVersion.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/service/Transfer.h"

namespace qrn {

TransferServiceImpl::TransferServiceImpl(const TransferConfig& config)
    : sessionFactory(),
      // The second value is not read; the third stands in for it.
      proxyFactory(config.proxyTimeouts[0], config.proxyTimeouts[2], config.proxyTimeouts[2],
                   config.proxyTimeouts[3]),
      requestFactory(proxyFactory, http::TlsOptions{config.caFile}),
      filesystem(),
      packageManifestFactory(config.manifestHost, requestFactory, config.manifestConnectTimeout,
                             config.manifestTimeout, config.maxPackageManifestSize,
                             config.maxPackageFiles, config.urlScheme),
      nodeListManifestFactory(config.manifestHost, requestFactory, config.manifestConnectTimeout,
                              config.manifestTimeout, config.maxNodeListSize, config.urlScheme),
      geolocationManifestFactory(WithUrlScheme(config.geolocationUrl, config.urlScheme),
                                 requestFactory, config.geolocationConnectTimeout,
                                 config.geolocationTimeout, config.maxGeolocationSize),
      packageWorkflowFactory(),
      verifyWorkflowFactory(),
      manifestStore(config.transfersPath, filesystem),
      storedTransferFactory(manifestStore, packageWorkflowFactory),
      standardTransferFactory(verifyWorkflowFactory),
      transferManager(manifestStore),
      optimizer(config),
      analyticsManager(requestFactory, sessionFactory, config.analyticsConnectTimeout,
                       config.analyticsTimeout, config.analyticsRetries, config.analyticsEventsHost,
                       config.analyticsTransferHost, config.maxAnalyticsResponseSize,
                       config.urlScheme),
      nullAnalyticsManager(),
      logManager(static_cast<EventType>(config.logEventTypes), config.logsPath, filesystem),
      controlWorkManager(config.controlThreads, true),
      transferWorkManager(config.transferThreads, false),
      transferBehavior(config, sessionFactory, requestFactory, filesystem, packageManifestFactory,
                       nodeListManifestFactory, geolocationManifestFactory, storedTransferFactory,
                       optimizer, analyticsManager, logManager, controlWorkManager,
                       transferWorkManager),
      verifyBehavior(config, sessionFactory, requestFactory, filesystem, packageManifestFactory,
                     nodeListManifestFactory, geolocationManifestFactory, standardTransferFactory,
                     optimizer, nullAnalyticsManager, logManager, controlWorkManager,
                     transferWorkManager) {
    logManager.SetMaxFiles(config.maxLogFiles);
    try {
        boost::property_tree::ptree tree;
        tree.put("event", "ServiceInitialize");
        tree.put("qrnVersion", kLibraryVersion);
        tree.put("osVersion", GlobalCachedPlatformVersion);
        logManager.CopyAndTrackEvent(EventType::Transfer, tree);
    } catch (...) {
        // A service that cannot log still works.
    }
}

TransferServiceImpl::~TransferServiceImpl() {
    // Stored transfers keep their records for a later run. The members then go in reverse
    // order: queued transfer works are dropped, queued control tasks still run.
    transferManager.SuspendAllTransfers();
}

std::shared_ptr<Transfer> TransferServiceImpl::Find(const std::string& transferId) const {
    return transferManager.GetTransfer(transferId, transferBehavior);
}

TransferStatus TransferServiceImpl::InitializeTransfer(const std::string& partnerId,
                                                       const std::string& packageId,
                                                       const std::string& versionId) {
    TransferParams params;
    params.SetPartnerId(partnerId).SetPackageId(packageId).SetVersionId(versionId);
    std::shared_ptr<Transfer> transfer = transferManager.CreateTransfer(params, transferBehavior);
    if (!transfer) {
        return TransferStatus(TransferError::Internal);  // shutting down
    }
    return transfer->Initialize();
}

bool TransferServiceImpl::CanTransferTo(const std::string& transferId,
                                        const std::string& destPath) const {
    auto transfer = Find(transferId);
    return transfer ? transfer->CanTransferTo(destPath) : false;
}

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

TransferStatus TransferServiceImpl::RestoreTransfer(const std::string& transferId) {
    auto transfer = Find(transferId);
    return transfer ? transfer->Restore() : TransferStatus(transferId, TransferState::Unknown);
}

TransferStatus TransferServiceImpl::CancelTransfer(const std::string& transferId,
                                                   bool deleteFiles) {
    auto transfer = Find(transferId);
    if (!transfer) {
        // A record that cannot be read (empty, damaged, another id) restores nothing; the
        // cancel still removes it, so that it is not listed for ever.
        manifestStore.Delete(transferId);
        return TransferStatus(transferId, TransferState::Unknown);
    }
    return transfer->Cancel(deleteFiles);
}

TransferStatus TransferServiceImpl::InitializeVerifyTransfer(const std::string& partnerId,
                                                             const std::string& packageId,
                                                             const std::string& versionId) {
    TransferParams params;
    params.SetPartnerId(partnerId).SetPackageId(packageId).SetVersionId(versionId);
    // Nothing is received: the time remaining follows the verified bytes.
    params.progressMode = 1;
    std::shared_ptr<Transfer> transfer = transferManager.CreateTransfer(params, verifyBehavior);
    if (!transfer) {
        return TransferStatus(TransferError::Internal);  // shutting down
    }
    return transfer->Initialize();
}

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
