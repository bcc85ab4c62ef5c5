#pragma once

#include <memory>
#include <string>

#include "qrn/events/TransferStatusData.h"
#include "qrn/http/Status.h"
#include "qrn/work/WorkResult.h"

namespace qrn {

// The keys every request record starts with: "httpResult" (the state), "httpResponseCode" and
// "requestTimeMs".
void DescribeRequestResult(const http::Status& status, boost::property_tree::ptree& tree);
// The keys every request record ends with: "ip", the proxy, "errorSummary", "errorDetails" and,
// when the request knows one, "errorCause".
void DescribeRequestPeerAndError(const http::Status& status, boost::property_tree::ptree& tree);

// The outcome of one chunk request. Immutable, thread-safe.
class HttpTransferStatusData : public TransferStatusData {
public:
    static std::shared_ptr<HttpTransferStatusData> Create(const std::string& hostname,
                                                          const http::Status& status);
    HttpTransferStatusData(std::string hostname, const http::Status& status);
    HttpTransferStatusData(const HttpTransferStatusData&) = delete;
    HttpTransferStatusData& operator=(const HttpTransferStatusData&) = delete;

    // "httpResult", "httpResponseCode", the timings, "bytesWritten", "hostname", "ip", the
    // proxy, "errorSummary", "errorDetails" and, when the request knows one, "errorCause".
    void Describe(boost::property_tree::ptree& tree) const override;
    // Empty without error; else "error|" ["proxy|"] error "|" state "|" the status's summary.
    std::string ErrorSummary() const override;
    TransferError ToTransferError() const override;
    // The request's own sentence for its failure (a refused certificate), or empty.
    std::string Cause() const override;

    // The work result of a request that ended in `state`.
    static WorkResult ToWorkResult(http::State state);
    // As for its state, except that a handshake the network cut short may be tried again.
    static WorkResult ToWorkResult(const http::Status& status);
    // The transfer error of a request that ended in `state`.
    static TransferError ToTransferError(http::State state);

    const std::string& Hostname() const { return hostname_; }
    const http::Status& Status() const { return status_; }

private:
    const std::string hostname_;
    const http::Status status_;
};

}  // namespace qrn
