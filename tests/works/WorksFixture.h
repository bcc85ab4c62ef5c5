#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/common/TransferConfig.h"
#include "qrn/events/AnalyticsManager.h"
#include "qrn/events/LogManager.h"
#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifestFactory.h"
#include "qrn/optimizer/ProportionalGamblingTransferOptimizer.h"
#include "qrn/testing/NullTransferFactory.h"
#include "qrn/testing/TestFilesystem.h"
#include "qrn/testing/TestManifests.h"
#include "qrn/testing/TestNode.h"
#include "qrn/testing/TestTransfer.h"
#include "qrn/work/AsioWorkManager.h"

namespace qrn::testing {

// Deterministic pseudo-random content.
std::string RandomBytes(std::size_t size, std::uint32_t seed);

// Serves every file of `package` at the URL path the chunk requests use, on `node`.
void ServeFiles(const TestPackage& package, TestNode& node);

// A TestTransfer keeper that, like the transfer, keeps the manifests the fetches deliver; the
// version of the package delivered becomes the transfer's version.
void KeepDelivered(TestTransfer& transfer, const std::string& callback, const WorkStatus& status);

// The components a transfer's works reach, all real except the parts they never use.
class WorksEnvironment {
public:
    explicit WorksEnvironment(std::size_t transferThreads = 4);
    ~WorksEnvironment();

    TransferConfig config;
    // Serves manifests, node lists and the geolocation ("/geo").
    TestNode manifestNode;
    TestFilesystem filesystem;
    NullTransferFactory transferFactory;
    http::RoundRobinSessionFactory sessionFactory;
    http::DirectProxyFactory proxyFactory;
    http::CurlRequestFactory requestFactory{proxyFactory};
    XmlHttpPackageManifestFactory packageFactory;
    XmlHttpNodeListManifestFactory nodeListFactory;
    JsonHttpGeolocationManifestFactory geolocationFactory;
    std::unique_ptr<ProportionalGamblingTransferOptimizer> optimizer;
    std::unique_ptr<WorkLogManager> logManager;
    NullAnalyticsManager analyticsManager;
    AsioWorkManager controlManager{1, true};
    std::unique_ptr<AsioWorkManager> transferManager;

    // A behaviour over the members, with the current configuration.
    TransferBehavior Behavior();
    // A new optimizer with the current configuration and no history.
    void ResetOptimizer(std::uint32_t seed = 12345u);
};

}  // namespace qrn::testing
