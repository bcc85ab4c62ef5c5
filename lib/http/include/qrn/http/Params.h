#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qrn/http/WriteCallback.h"

namespace qrn::http {

std::string UserAgent();

// The errorSummary of a request whose body passed its limit of `maxBodySize` bytes.
std::string BodyTooLargeSummary(std::uint64_t maxBodySize);

// The headers of one answer are read up to this many bytes (libcurl's own limit of one line).
constexpr std::size_t kMaxHeaderBytes = 100 * 1024;
// The errorSummary of a request refused for an answer whose headers passed kMaxHeaderBytes
// (state DataOutOfRange).
std::string HeadersTooLargeSummary();

// Parameters of one request, copied by value. The write callback is referenced, not owned: it
// must outlive every request made with these parameters.
struct Params {
    static constexpr int kGet = 0;
    static constexpr int kPost = 1;
    static constexpr std::uint64_t kNoRangeEnd = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

    Params(std::string url, WriteCallback& writeCallback)
        : url(std::move(url)), writeCallback(writeCallback) {}

    std::string url;
    std::reference_wrapper<WriteCallback> writeCallback;
    int method = kGet;
    // Sent only for POST.
    std::string body;
    // Sent as a header only for POST.
    std::string contentType = "application/x-www-form-urlencoded";
    // Used only when no range is requested.
    std::string acceptEncoding;
    // Inclusive byte range; [0, kNoRangeEnd] requests the whole body without a Range header.
    std::uint64_t rangeStart = 0;
    std::uint64_t rangeEnd = kNoRangeEnd;
    // Seconds; 0 for `timeout` means no limit.
    std::int64_t connectTimeout = 5;
    std::int64_t timeout = 0;
    // Abort below lowSpeedLimit bytes per second for lowSpeedTime seconds; both must be positive.
    std::int64_t lowSpeedLimit = 0;
    std::int64_t lowSpeedTime = 0;
    // Body bytes accepted at most, of the answer that is used (a redirect's own body does not
    // count). Reading stops at the limit: a longer body, or a longer declared length, ends the
    // request in state DataOutOfRange with BodyTooLargeSummary(maxBodySize) as its
    // errorSummary.
    std::uint64_t maxBodySize = kNoBodyLimit;
    // The origins a redirect may lead to, sorted, each as Origin writes it; null: any. At most
    // one redirect is followed, and never one to a URL with user information.
    std::shared_ptr<const std::vector<std::string>> redirectOrigins;
    std::string userAgent = UserAgent();
};

}  // namespace qrn::http
