#pragma once

#include <memory>
#include <string>

#include "qrn/common/TransferConfig.h"
#include "qrn/events/AnalyticsManager.h"
#include "qrn/events/LogManager.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatus.h"
#include "qrn/file/posix/FilesystemImpl.h"
#include "qrn/http/CurlRequestFactory.h"
#include "qrn/http/SessionFactory.h"
#include "qrn/http/posix/ProxyFactoryImpl.h"
#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifestFactory.h"
#include "qrn/manifest/TransferManifest.h"
#include "qrn/optimizer/ProportionalGamblingTransferOptimizer.h"
#include "qrn/service/TransferFactory.h"
#include "qrn/service/TransferManager.h"
#include "qrn/work/AsioWorkManager.h"
#include "qrn/works/TransferRootWorks.h"

namespace qrn {

// The composition root of the library: builds every shared component from one configuration,
// in the order of the members below, and destroys them in reverse after suspending every
// transfer. Holds no lock itself; every operation is thread-safe.
class TransferServiceImpl {
public:
    explicit TransferServiceImpl(const TransferConfig& config);
    ~TransferServiceImpl();
    TransferServiceImpl(const TransferServiceImpl&) = delete;
    TransferServiceImpl& operator=(const TransferServiceImpl&) = delete;

    TransferStatus InitializeTransfer(const std::string& partnerId, const std::string& packageId,
                                      const std::string& versionId);
    bool CanTransferTo(const std::string& transferId, const std::string& destPath) const;
    bool CopyFromSource(const std::string& transferId, const std::string& sourcePath,
                        const std::string& destPath) const;
    TransferStatus StartTransfer(const std::string& transferId, const std::string& destPath);
    TransferStatus GetTransferStatus(const std::string& transferId) const;
    TransferStatus PauseTransfer(const std::string& transferId);
    TransferStatus ResumeTransfer(const std::string& transferId);
    TransferStatus RetryTransfer(const std::string& transferId);
    TransferStatus SuspendTransfer(const std::string& transferId);
    TransferStatus RestoreTransfer(const std::string& transferId);
    TransferStatus CancelTransfer(const std::string& transferId, bool deleteFiles);
    // A verification transfer, built with `verifyBehavior`.
    TransferStatus InitializeVerifyTransfer(const std::string& partnerId,
                                            const std::string& packageId,
                                            const std::string& versionId);
    std::string GetNodeStatistics(const std::string& transferId) const;

private:
    // The transfer of the id, brought back from the store when a previous run kept it.
    std::shared_ptr<Transfer> Find(const std::string& transferId) const;

    http::RoundRobinSessionFactory sessionFactory;
    http::posix::ProxyFactoryImpl proxyFactory;
    http::CurlRequestFactory requestFactory;
    file::posix::FilesystemImpl filesystem;
    XmlHttpPackageManifestFactory packageManifestFactory;
    XmlHttpNodeListManifestFactory nodeListManifestFactory;
    JsonHttpGeolocationManifestFactory geolocationManifestFactory;
    TransferPackageWorkflowFactory packageWorkflowFactory;
    VerifyTransferWorkflowFactory verifyWorkflowFactory;
    JsonTempFileManifestStore<TransferManifest> manifestStore;
    StoredTransferFactory storedTransferFactory;
    StandardTransferFactory standardTransferFactory;
    // Mutable: looking a transfer up may bring a stored one back into the map.
    mutable TempFileTransferManager transferManager;
    ProportionalGamblingTransferOptimizer optimizer;
    JsonHttpAnalyticsManager analyticsManager;
    NullAnalyticsManager nullAnalyticsManager;
    JsonWorkLogManager logManager;
    AsioWorkManager controlWorkManager;
    AsioWorkManager transferWorkManager;
    TransferBehavior transferBehavior;
    // Verification transfers: not persisted, no analytics.
    TransferBehavior verifyBehavior;
};

}  // namespace qrn
