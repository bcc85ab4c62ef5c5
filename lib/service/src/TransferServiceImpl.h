#pragma once

#include <memory>
#include <string>

#include "qrn/common/TransferConfig.h"
#include "qrn/events/AnalyticsManager.h"
#include "qrn/events/LogManager.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatus.h"
#include "qrn/file/Filesystem.h"
#include "qrn/http/ProxyFactory.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/SessionFactory.h"
#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifestFactory.h"
#include "qrn/manifest/TransferManifest.h"
#include "qrn/optimizer/ProportionalGamblingTransferOptimizer.h"
#include "qrn/work/AsioWorkManager.h"
#include "qrn/works/TransferRootWorks.h"

#include "TransferFactories.h"
#include "TransferManager.h"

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
    // A verification transfer, built with `verifyBehavior_`.
    TransferStatus InitializeVerifyTransfer(const std::string& partnerId,
                                            const std::string& packageId,
                                            const std::string& versionId);
    std::string GetNodeStatistics(const std::string& transferId) const;
    void Shutdown();

private:
    // The transfer of the id, brought back from the store when a previous run kept it.
    std::shared_ptr<Transfer> Find(const std::string& transferId) const;

    http::RoundRobinSessionFactory sessionFactory_;
    const std::unique_ptr<http::ProxyFactory> proxyFactory_;
    http::CurlRequestFactory requestFactory_;
    const std::shared_ptr<file::Filesystem> filesystem_;
    XmlHttpPackageManifestFactory packageManifestFactory_;
    XmlHttpNodeListManifestFactory nodeListManifestFactory_;
    JsonHttpGeolocationManifestFactory geolocationManifestFactory_;
    TransferPackageWorkflowFactory packageWorkflowFactory_;
    VerifyTransferWorkflowFactory verifyWorkflowFactory_;
    JsonTempFileManifestStore<TransferManifest> manifestStore_;
    StoredTransferFactory storedTransferFactory_;
    StandardTransferFactory standardTransferFactory_;
    // Mutable: looking a transfer up may bring a stored one back into the map.
    mutable TempFileTransferManager transferManager_;
    ProportionalGamblingTransferOptimizer optimizer_;
    JsonHttpAnalyticsManager analyticsManager_;
    NullAnalyticsManager nullAnalyticsManager_;
    JsonWorkLogManager logManager_;
    AsioWorkManager controlWorkManager_;
    AsioWorkManager transferWorkManager_;
    TransferBehavior transferBehavior_;
    // Verification transfers: not persisted, no analytics.
    TransferBehavior verifyBehavior_;
};

}  // namespace qrn
