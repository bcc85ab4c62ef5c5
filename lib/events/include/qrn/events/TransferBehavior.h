/*
 * Bundles a by-value copy of the configuration with references to the long-lived components, so
 * that one object gives transfer code everything it calls on. StandardTransferData and
 * TransferEvent each keep their own copy of it. Such a copy has a separate config but reaches the
 * same component objects, so a component's state is shared across all copies while a config is
 * not.
 */
#pragma once

#include "qrn/common/TransferConfig.h"

namespace qrn {

namespace http {
// Forward declarations are enough here because the class only binds references. Code that calls a
// component through a behaviour must include that component's own header.
class SessionFactory;
class RequestFactory;
}  // namespace http
namespace file {
class Filesystem;
}  // namespace file
class HttpPackageManifestFactory;
class HttpNodeListManifestFactory;
class HttpGeolocationManifestFactory;
class TransferFactory;
class TransferOptimizer;
class AnalyticsManager;
class WorkLogManager;
class WorkManager;

// The settings and shared components every transfer and every work of a transfer reaches. The
// components are owned by the service and outlive every transfer. Copy-constructible; read-only
// after construction, so thread-safe to read.
class TransferBehavior {
public:
    // The last two parameters have the same type, so swapping them still compiles and would send
    // works to the wrong manager.
    TransferBehavior(const TransferConfig& config, http::SessionFactory& sessionFactory,
                     http::RequestFactory& requestFactory, file::Filesystem& filesystem,
                     HttpPackageManifestFactory& packageManifestFactory,
                     HttpNodeListManifestFactory& nodeListManifestFactory,
                     HttpGeolocationManifestFactory& geolocationManifestFactory,
                     TransferFactory& transferFactory, TransferOptimizer& optimizer,
                     AnalyticsManager& analyticsManager, WorkLogManager& logManager,
                     WorkManager& controlWorkManager, WorkManager& transferWorkManager)
        : config(config),
          sessionFactory(sessionFactory),
          requestFactory(requestFactory),
          filesystem(filesystem),
          packageManifestFactory(packageManifestFactory),
          nodeListManifestFactory(nodeListManifestFactory),
          geolocationManifestFactory(geolocationManifestFactory),
          transferFactory(transferFactory),
          optimizer(optimizer),
          analyticsManager(analyticsManager),
          logManager(logManager),
          controlWorkManager(controlWorkManager),
          transferWorkManager(transferWorkManager) {}
    // Copies can be constructed but not assigned, since a reference member cannot be bound again.
    // Declaring this also suppresses the move constructor, so a move copies the config.
    TransferBehavior(const TransferBehavior&) = default;
    virtual ~TransferBehavior() = default;

    TransferConfig config;
    http::SessionFactory& sessionFactory;
    http::RequestFactory& requestFactory;
    file::Filesystem& filesystem;
    HttpPackageManifestFactory& packageManifestFactory;
    HttpNodeListManifestFactory& nodeListManifestFactory;
    HttpGeolocationManifestFactory& geolocationManifestFactory;
    TransferFactory& transferFactory;
    TransferOptimizer& optimizer;
    AnalyticsManager& analyticsManager;
    WorkLogManager& logManager;
    WorkManager& controlWorkManager;
    WorkManager& transferWorkManager;  // runs the transfer workflows
};

}  // namespace qrn
