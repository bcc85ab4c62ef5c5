#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "qrn/events/EventManager.h"
#include "qrn/events/JsonHttpAnalyticsEventWork.h"

namespace qrn {

namespace http {
class RequestFactory;
class Session;
class SessionFactory;
}  // namespace http

class InFlightPosts;

// Where analytics events go.
class AnalyticsManager : public EventManager {
public:
    explicit AnalyticsManager(std::size_t threads) : EventManager(threads) {}
};

// Analytics switched off: works are created but never run, and no thread exists.
class NullAnalyticsManager : public AnalyticsManager {
public:
    NullAnalyticsManager() : AnalyticsManager(0) {}

    std::shared_ptr<qrn::TrackEventWork> CreateEventWork(EventType type) override;
    // Drops the work without running it.
    void TrackEventWork(std::shared_ptr<qrn::TrackEventWork> work) override;
};

// Posts every event as JSON over HTTP on 3 threads through one shared session: events of type
// TransferSummary (exactly) to the transfer endpoint, all others to the events endpoint.
class JsonHttpAnalyticsManager : public AnalyticsManager {
public:
    static constexpr std::size_t kThreads = 3;

    // The hosts are host names (optionally with a port) of the two endpoints, asked over
    // `urlScheme` ("http" or "https"); the factories must outlive the manager.
    // `shutdownGrace`: how long Shutdown lets the posts under way go on before it cuts them off;
    // negative: as long as they take.
    JsonHttpAnalyticsManager(
        http::RequestFactory& requestFactory, http::SessionFactory& sessionFactory,
        std::int64_t connectTimeout, std::int64_t timeout, std::uint64_t retries,
        const std::string& eventsHost, const std::string& transferHost,
        std::uint64_t maxResponseSize = JsonHttpAnalyticsEventWork::kDefaultMaxResponseSize,
        const std::string& urlScheme = "http",
        std::chrono::milliseconds shutdownGrace = std::chrono::milliseconds(-1));
    ~JsonHttpAnalyticsManager() override;

    std::shared_ptr<qrn::TrackEventWork> CreateEventWork(EventType type) override;
    // Queued posts are dropped; those under way get the grace, then are cut off.
    void Shutdown() override;

    const std::string& EventsUrl() const { return eventsUrl; }
    const std::string& TransferUrl() const { return transferUrl; }

private:
    http::RequestFactory& requestFactory;
    std::shared_ptr<http::Session> session;  // shared by every post
    std::int64_t connectTimeout;             // seconds
    std::int64_t timeout;                    // seconds
    std::uint64_t retries;
    std::uint64_t maxResponseSize;  // bytes of an answer read at most
    std::string eventsUrl;
    std::string transferUrl;
    std::chrono::milliseconds shutdownGrace;
    std::shared_ptr<InFlightPosts> posts;
};

}  // namespace qrn
