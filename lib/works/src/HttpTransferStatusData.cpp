/*
 * Turns the outcome of one HTTP transfer into what the works need from it: a property tree for the
 * logs, a one-line summary, a WorkResult that says whether to try again and a TransferError that
 * names the failure. The summary goes through ToTransferError first, so both agree on what counts
 * as a failure. The conversions that take a state or a status read nothing from the instance. The
 * free functions write the fields that other status records share.
 */
#include "detail/HttpTransferStatusData.h"

#include <boost/property_tree/ptree.hpp>

namespace qrn {

std::shared_ptr<HttpTransferStatusData> HttpTransferStatusData::Create(const std::string& hostname,
                                                                       const http::Status& status) {
    return std::make_shared<HttpTransferStatusData>(hostname, status);
}

HttpTransferStatusData::HttpTransferStatusData(std::string hostname, const http::Status& status)
    : hostname_(std::move(hostname)), status_(status) {}

void DescribeRequestResult(const http::Status& status, boost::property_tree::ptree& tree) {
    tree.put("httpResult", std::to_string(static_cast<unsigned>(status.state)));
    tree.put("httpResponseCode", std::to_string(status.httpResponseCode));
    tree.put("requestTimeMs", std::to_string(status.requestTimeMs));
}

void DescribeRequestPeerAndError(const http::Status& status, boost::property_tree::ptree& tree) {
    tree.put("ip", status.ip);
    tree.put("proxyConfig", status.proxyConfig);
    tree.put("proxyUrl", status.proxyUrl);
    tree.put("errorSummary", status.errorSummary);
    tree.put("errorDetails", status.errorDetails);
    // The other keys are written even when empty; this one is left out, so a reader must treat it
    // as optional.
    if (!status.errorCause.empty()) tree.put("errorCause", status.errorCause);
}

void HttpTransferStatusData::Describe(boost::property_tree::ptree& tree) const {
    DescribeRequestResult(status_, tree);
    tree.put("resolveTimeMs", std::to_string(status_.resolveTimeMs));
    tree.put("connectTimeMs", std::to_string(status_.connectTimeMs));
    tree.put("firstByteTimeMs", std::to_string(status_.firstByteTimeMs));
    tree.put("bytesWritten", std::to_string(status_.bytesWritten));
    tree.put("hostname", hostname_);
    DescribeRequestPeerAndError(status_, tree);
}

std::string HttpTransferStatusData::Cause() const { return status_.errorCause; }

std::string HttpTransferStatusData::ErrorSummary() const {
    const TransferError error = ToTransferError();
    // An aborted transfer maps to None just as a successful one does, so its summary is empty too.
    if (error == TransferError::None) return {};
    std::string summary = "error|";
    // The summary has four fields, error|code|state|text, or five with a proxy configuration,
    // error|proxy|code|state|text. The free text is appended unescaped, so it has to stay last.
    if (!status_.proxyConfig.empty()) summary += "proxy|";
    summary += std::to_string(static_cast<unsigned>(error)) + "|" +
               std::to_string(static_cast<unsigned>(status_.state)) + "|" + status_.errorSummary;
    return summary;
}

TransferError HttpTransferStatusData::ToTransferError() const {
    return ToTransferError(status_.state);
}

WorkResult HttpTransferStatusData::ToWorkResult(http::State state) {
    // Without a default label a compiler can warn about a state that is missing here; the return
    // below the switch catches values outside the enumeration.
    switch (state) {
        case http::State::Succeeded:
            return WorkResult::Success;
        case http::State::Aborted:
            return WorkResult::Interrupted;
        case http::State::BadRequest:
        case http::State::NameNotResolved:
        case http::State::ConnectionFailed:
        case http::State::HttpClientError:
        case http::State::HttpServerError:
        case http::State::ConnectionBroken:
        case http::State::DataOutOfRange:
        case http::State::TimedOut:
        case http::State::OtherFailure:
        // Another node may serve the chunk itself.
        case http::State::RedirectRefused:
            return WorkResult::RetryableError;
        // Another node or attempt would only be refused again, or be as untrusted.
        case http::State::TlsFailure:
            return WorkResult::Error;
        // An idle or running transfer has no outcome yet, and a failed write or lack of memory is
        // local, so another node would not help.
        case http::State::NotStarted:
        case http::State::Running:
        case http::State::WriteFailed:
        case http::State::OutOfMemory:
            return WorkResult::Error;
    }
    return WorkResult::Error;
}

WorkResult HttpTransferStatusData::ToWorkResult(const http::Status& status) {
    // The state alone makes a TLS failure an Error. With the full status a TlsFailure that is not
    // final becomes RetryableError, and a final one falls through to Error.
    if (status.state == http::State::TlsFailure && !http::IsFinalTlsFailure(status)) {
        return WorkResult::RetryableError;
    }
    return ToWorkResult(status.state);
}

TransferError HttpTransferStatusData::ToTransferError(http::State state) {
    // The error's name is independent of the retry decision: HttpClientError is retryable in
    // ToWorkResult, yet it is named PackageUnavailable here.
    switch (state) {
        case http::State::Succeeded:
        case http::State::Aborted:
            return TransferError::None;
        case http::State::BadRequest:
        case http::State::OtherFailure:
            return TransferError::Unexpected;
        case http::State::NameNotResolved:
        case http::State::ConnectionFailed:
        case http::State::HttpServerError:
        case http::State::ConnectionBroken:
        case http::State::TimedOut:
            return TransferError::ConnectionFailed;
        case http::State::TlsFailure:
            return TransferError::SecureConnectionFailed;
        case http::State::RedirectRefused:
            return TransferError::NodeRedirectRefused;
        case http::State::HttpClientError:
        case http::State::DataOutOfRange:
            return TransferError::PackageUnavailable;
        case http::State::WriteFailed:
            return TransferError::WriteFailed;
        case http::State::OutOfMemory:
            return TransferError::OutOfMemory;
        case http::State::NotStarted:
        case http::State::Running:
            return TransferError::Internal;
    }
    return TransferError::Internal;
}

}  // namespace qrn
