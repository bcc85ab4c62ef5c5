#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/events/TrackEventWork.h"
#include "qrn/work/LimitedRetryable.h"

namespace qrn {

namespace http {
class RequestFactory;
class Session;
}  // namespace http

class InFlightPosts;

// Posts its event tree as JSON to one URL. Server errors, failed connections and TLS failures
// are retried at once up to the retry limit; every other failure ends the work.
class JsonHttpAnalyticsEventWork : public TrackEventWork {
public:
    // The answer is not used; reading it stops here.
    static constexpr std::uint64_t kDefaultMaxResponseSize = 64 * 1024;

    static std::shared_ptr<JsonHttpAnalyticsEventWork> Create(
        EventType type, const std::string& url, http::RequestFactory& requestFactory,
        std::shared_ptr<http::Session> session, long connectTimeout, long timeout,
        unsigned long retries, std::uint64_t maxResponseSize = kDefaultMaxResponseSize,
        std::shared_ptr<InFlightPosts> posts = nullptr);

    // `posts`, when given, registers each post while it is under way, so that a shutdown can
    // cut it off; once cut off, the work sends nothing more.
    JsonHttpAnalyticsEventWork(EventType type, const std::string& url,
                               http::RequestFactory& requestFactory,
                               std::shared_ptr<http::Session> session, long connectTimeout,
                               long timeout, unsigned long retries,
                               std::uint64_t maxResponseSize = kDefaultMaxResponseSize,
                               std::shared_ptr<InFlightPosts> posts = nullptr);

    void Describe(boost::property_tree::ptree& tree) const override;
    WorkStatus ExecuteTask() override;
    bool Retry() const override { return retryable.Retry(); }
    void Reset() override;

    const std::string& Url() const { return url; }

private:
    const std::string url;
    http::RequestFactory& requestFactory;
    const std::shared_ptr<http::Session> session;
    const long connectTimeout;  // seconds
    const long timeout;         // seconds
    const std::uint64_t maxResponseSize;
    const std::shared_ptr<InFlightPosts> posts;
    mutable LimitedRetryable retryable;
};

}  // namespace qrn
