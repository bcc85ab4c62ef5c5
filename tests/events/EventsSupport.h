#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "qrn/events/AnalyticsManager.h"
#include "qrn/events/LogManager.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifestFactory.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/optimizer/ProportionalGamblingTransferOptimizer.h"
#include "qrn/testing/NullTransferFactory.h"
#include "qrn/testing/TestFilesystem.h"
#include "qrn/testing/TestManifests.h"

namespace qrn::testing {

// Runs each tracked event work at once on the caller's thread, so that a test knows every post
// has been answered when Track returns. Everything else is the real manager.
class InlineAnalyticsManager : public JsonHttpAnalyticsManager {
public:
    using JsonHttpAnalyticsManager::JsonHttpAnalyticsManager;
    void TrackEventWork(std::shared_ptr<qrn::TrackEventWork> work) override {
        work->Reset();
        work->Execute();
    }
};

// The same for log lines of transfer events.
class InlineLogManager : public JsonWorkLogManager {
public:
    using JsonWorkLogManager::JsonWorkLogManager;
    void TrackEventWork(std::shared_ptr<qrn::TrackEventWork> work) override {
        work->Reset();
        work->Execute();
    }
};

// The components of a behaviour that the events never use, real but idle: manifest factories
// pointed at a port of 127.0.0.1 they are never asked to reach, an optimizer, and a transfer
// factory that refuses.
struct IdleComponents {
    // The optimizer's own; the behaviour's configuration is the test's.
    TransferConfig config;
    http::DirectProxyFactory proxies;
    http::CurlRequestFactory requests{proxies};
    XmlHttpPackageManifestFactory packageFactory{"127.0.0.1:1", requests, 1, 1};
    XmlHttpNodeListManifestFactory nodeListFactory{"127.0.0.1:1", requests, 1, 1};
    JsonHttpGeolocationManifestFactory geolocationFactory{"http://127.0.0.1:1/geo-location",
                                                          requests, 1, 1};
    NullTransferFactory transferFactory;
    ProportionalGamblingTransferOptimizer optimizer{config, 1};
};

// Polls `done` until it holds or a generous limit passes; for results of pool threads.
inline bool WaitFor(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A value as the narrow JSON writer escapes it (solidus and quote are the ones that occur in
// platform names).
inline std::string JsonEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '/' || c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace qrn::testing
