#pragma once

#include <memory>
#include <string>

#include "qrn/events/TrackEventWork.h"
#include "qrn/work/LimitedRetryable.h"

namespace qrn {

namespace http {
class RequestFactory;
class Session;
}  // namespace http

// Posts its event tree as JSON to one URL. Server errors, failed connections and TLS failures
// are retried at once up to the retry limit; every other failure ends the work.
class JsonHttpAnalyticsEventWork : public TrackEventWork {
public:
    static std::shared_ptr<JsonHttpAnalyticsEventWork> Create(
        EventType type, const std::string& url, http::RequestFactory& requestFactory,
        std::shared_ptr<http::Session> session, long connectTimeout, long timeout,
        unsigned long retries);

    JsonHttpAnalyticsEventWork(EventType type, const std::string& url,
                               http::RequestFactory& requestFactory,
                               std::shared_ptr<http::Session> session, long connectTimeout,
                               long timeout, unsigned long retries);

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
    mutable LimitedRetryable retryable;
};

}  // namespace qrn
