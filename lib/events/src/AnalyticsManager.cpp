/*
 * Chooses how analytics events leave the process: one manager discards them, the other turns each
 * into an HTTP post that its thread pool runs. Posts made by one manager share a session and one
 * record of requests under way, which shutdown uses to bound its wait.
 */
#include "qrn/events/AnalyticsManager.h"

#include "qrn/events/JsonHttpAnalyticsEventWork.h"
#include "qrn/http/Session.h"

#include "InFlightPosts.h"

namespace qrn {

// A real object, not null, because CopyAndTrackEvent writes the event tree into whatever comes
// back.
std::shared_ptr<qrn::TrackEventWork> NullAnalyticsManager::CreateEventWork(EventType) {
    return NullTrackEventWork::Create();
}

void NullAnalyticsManager::TrackEventWork(std::shared_ptr<qrn::TrackEventWork>) {}

JsonHttpAnalyticsManager::JsonHttpAnalyticsManager(
    http::RequestFactory& requestFactory, http::SessionFactory& sessionFactory,
    std::int64_t connectTimeout, std::int64_t timeout, std::uint64_t retries,
    const std::string& eventsHost, const std::string& transferHost, std::uint64_t maxResponseSize,
    const std::string& urlScheme, std::chrono::milliseconds shutdownGrace)
    : AnalyticsManager(kThreads),
      requestFactory(requestFactory),
      session(sessionFactory.Create()),
      connectTimeout(connectTimeout),
      timeout(timeout),
      retries(retries),
      maxResponseSize(maxResponseSize),
      eventsUrl(urlScheme + "://" + eventsHost),
      transferUrl(urlScheme + "://" + transferHost),
      shutdownGrace(shutdownGrace),
      posts(std::make_shared<InFlightPosts>()) {}

JsonHttpAnalyticsManager::~JsonHttpAnalyticsManager() { StopPool(); }

std::shared_ptr<qrn::TrackEventWork> JsonHttpAnalyticsManager::CreateEventWork(EventType type) {
    // An exact match: a type combined with other flags goes to the events host.
    const std::string& url = type == EventType::TransferSummary ? transferUrl : eventsUrl;
    return JsonHttpAnalyticsEventWork::Create(type, url, requestFactory, session, connectTimeout,
                                              timeout, retries, maxResponseSize, posts);
}

void JsonHttpAnalyticsManager::Shutdown() {
    // Cutting off comes first, since stopping the pool joins threads that may be blocked in a
    // post. A negative grace skips it.
    if (shutdownGrace.count() >= 0) posts->CutOff(shutdownGrace);
    AnalyticsManager::Shutdown();
}

}  // namespace qrn
