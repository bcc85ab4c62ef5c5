/*
 * Sends one analytics event as a JSON POST and maps the outcome to a work status. The event tree
 * is serialized first, then the request is registered with the shared record of posts, sent, and
 * removed from the record once the response is in. Registration comes before sending so that a
 * shutdown can abort the request while this thread waits for it.
 */
#include "qrn/events/JsonHttpAnalyticsEventWork.h"

#include <sstream>

#include "qrn/http/RequestFactory.h"
#include "qrn/http/StringstreamWriter.h"

#include "InFlightPosts.h"
#include "NarrowJson.h"

namespace qrn {

std::shared_ptr<JsonHttpAnalyticsEventWork> JsonHttpAnalyticsEventWork::Create(
    EventType type, const std::string& url, http::RequestFactory& requestFactory,
    std::shared_ptr<http::Session> session, long connectTimeout, long timeout,
    unsigned long retries, std::uint64_t maxResponseSize, std::shared_ptr<InFlightPosts> posts) {
    return std::make_shared<JsonHttpAnalyticsEventWork>(type, url, requestFactory,
                                                        std::move(session), connectTimeout, timeout,
                                                        retries, maxResponseSize, std::move(posts));
}

JsonHttpAnalyticsEventWork::JsonHttpAnalyticsEventWork(EventType type, const std::string& url,
                                                       http::RequestFactory& requestFactory,
                                                       std::shared_ptr<http::Session> session,
                                                       long connectTimeout, long timeout,
                                                       unsigned long retries,
                                                       std::uint64_t maxResponseSize,
                                                       std::shared_ptr<InFlightPosts> posts)
    : TrackEventWork(type),
      url(url),
      requestFactory(requestFactory),
      session(std::move(session)),
      connectTimeout(connectTimeout),
      timeout(timeout),
      maxResponseSize(maxResponseSize),
      posts(std::move(posts)),
      retryable(retries) {}

void JsonHttpAnalyticsEventWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "JsonHttpAnalyticsEventWork");
    tree.put("url", url);
}

// Restores the retry allowance along with the base state, so a work that is run again starts with
// its full number of retries.
void JsonHttpAnalyticsEventWork::Reset() {
    SimpleWork::Reset();
    retryable.Reset();
}

WorkStatus JsonHttpAnalyticsEventWork::ExecuteTask() {
    std::string body;
    try {
        body = NarrowJson::ToString(event);
    } catch (...) {
        // Not retryable: the tree does not change between attempts, so serializing it again would
        // fail the same way.
        return WorkStatus(WorkResult::Error);
    }

    std::stringstream response;  // the answer's body is not used
    http::StringstreamWriter writer(response);
    http::Params params(url, writer);
    params.method = http::Params::kPost;
    params.contentType = "application/json";
    params.body = std::move(body);
    params.connectTimeout = connectTimeout;
    params.timeout = timeout;
    params.maxBodySize = maxResponseSize;

    const auto request = requestFactory.Create(params, session);
    // A refusal means the posts were cut off, so the request is dropped unsent and the work ends
    // as Error, which asks for no retry. Without a record of posts the request is sent untracked.
    if (posts && !posts->Add(request)) return WorkStatus(WorkResult::Error);
    const http::State state = request->GetResponse().state;
    // Must follow every registered request, whatever its state: an entry left behind would make
    // CutOff wait out its whole grace.
    if (posts) posts->Remove(request);
    switch (state) {
        case http::State::Succeeded:
            return WorkStatus(WorkResult::Success);
        case http::State::ConnectionFailed:
        case http::State::HttpServerError:
        case http::State::TlsFailure:
            // These three outcomes can pass with time, so the same post is worth another attempt.
            // Any state not listed, such as one added later, falls to the default and ends the
            // work as Error.
            return WorkStatus(WorkResult::RetryableError);
        default:
            return WorkStatus(WorkResult::Error);
    }
}

}  // namespace qrn
