#include "CurlRequest.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <curl/curl.h>

#include "qrn/http/Url.h"

namespace qrn::http {

namespace {

// Process-wide libcurl set-up, before main and before any request can exist.
struct CurlInit {
    CurlInit() : ok(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
    ~CurlInit() {
        if (ok) curl_global_cleanup();
    }
    bool ok;
};

const CurlInit& GetCurlInit() {
    static const CurlInit init;
    return init;
}

constexpr std::uint64_t kSevenDaysMs = 7ull * 24 * 3600 * 1000;

}  // namespace

const bool Curl = GetCurlInit().ok;

std::string UserAgent() { return "Veltrane Ferrovane TransferService 1.3.5.4"; }

std::string BodyTooLargeSummary(std::uint64_t maxBodySize) {
    return "body larger than " + std::to_string(maxBodySize) + " bytes";
}

std::string HeadersTooLargeSummary() {
    return "headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
}

State StateFromCurlCode(int code, std::int64_t httpResponseCode) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_OK:
            return State::Succeeded;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
            return State::BadRequest;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return State::NameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return State::ConnectionFailed;
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_HTTP_RETURNED_ERROR:
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return httpResponseCode < 500 ? State::HttpClientError : State::HttpServerError;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return State::ConnectionBroken;
        case CURLE_WRITE_ERROR:
            return State::WriteFailed;
        case CURLE_PARTIAL_FILE:
        case CURLE_RANGE_ERROR:
            return State::DataOutOfRange;
        case CURLE_OPERATION_TIMEDOUT:
            return State::TimedOut;
        case CURLE_OUT_OF_MEMORY:
            return State::OutOfMemory;
        // Whether a failed handshake may be tried again is told by the status (see
        // UpdateStatusFromCurl), not by the state.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return State::TlsFailure;
        default:
            return State::OtherFailure;
    }
}

void CurlRequest::CurlDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }
void CurlRequest::SlistDeleter::operator()(curl_slist* list) const { curl_slist_free_all(list); }

CurlRequest::CurlRequest(const Params& params, std::shared_ptr<Proxy> proxy, TlsOptions tls)
    : Request(params, std::move(proxy)), tls_(std::move(tls)) {
    if (!Curl) throw std::runtime_error("libcurl could not be initialized");
    handle_.reset(curl_easy_init());
    if (!handle_) throw std::runtime_error("curl_easy_init failed");
    std::string proxyConfig = proxy_ ? proxy_->GetProxyConfig() : std::string();
    ProxyRoute proxyRoute = proxy_ ? proxy_->GetRouteForUrl(params.url) : ProxyRoute();
    std::lock_guard lock(mutex_);
    SetCurlOptions(std::move(proxyConfig), std::move(proxyRoute));
}

CurlRequest::~CurlRequest() = default;

std::uint64_t CurlRequest::GetTime(double seconds, std::int64_t connectTimeout,
                                   std::int64_t timeout) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t ms = 0;
    if (seconds > 0) {
        const double scaled = seconds * 1000.0;
        ms = scaled >= static_cast<double>(kMax) ? kMax : static_cast<std::uint64_t>(scaled);
    }
    const std::int64_t high = std::max(connectTimeout, timeout);
    std::uint64_t cap = kSevenDaysMs;
    if (high >= 0) {
        // 128-bit so that huge limits saturate instead of wrapping.
        const unsigned __int128 sum = static_cast<unsigned __int128>(high) +
                                      static_cast<unsigned __int128>(std::max<std::int64_t>(
                                          std::min(connectTimeout, timeout), 0));
        const unsigned __int128 capMs = sum * 1000;
        cap = capMs > kMax ? kMax : static_cast<std::uint64_t>(capMs);
    }
    return std::min(ms, cap);
}

namespace {

constexpr std::uint64_t kLargeBody = 1024 * 1024;
constexpr long kLargeBodyBuffer = 1024 * 1024;
// Below kLargeBody: most small files and chunk tails arrive in one read instead of four.
constexpr long kSmallBodyBuffer = 64 * 1024;
// A large body reaches its writer in writes of up to this size, a smaller ranged body in writes
// of up to kSmallBodyBuffer. Each write into a file is a system call that locks the file; one
// copy here costs less than the fifteen more writes.
constexpr std::size_t kLargeBodyWrite = 256 * 1024;

// OpenSSL's certificate verification results (X509_V_ERR_*) that libcurl reports.
constexpr long kIssuerUnknown = 2;
constexpr long kNotYetValid = 9;
constexpr long kExpired = 10;
constexpr long kSelfSigned = 18;
constexpr long kSelfSignedInChain = 19;
constexpr long kIssuerUnknownLocally = 20;
constexpr long kLeafUnverifiable = 21;
constexpr long kRevoked = 23;
constexpr long kHostnameMismatch = 62;
constexpr long kIpAddressMismatch = 64;

bool IsHttps(const std::string& url) { return boost::algorithm::istarts_with(url, "https://"); }

// HOST[:PORT] of an absolute URL, without credentials.
std::string Authority(const std::string& url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

// Whether libcurl's text of a failed handshake says that no TLS version was agreed.
bool IsVersionRefusal(const std::string& details) {
    return details.find("protocol version") != std::string::npos ||
           details.find("unsupported protocol") != std::string::npos ||
           details.find("no protocols available") != std::string::npos;
}

// Why the certificate was refused, from OpenSSL's verification result and libcurl's text.
std::string CertificateProblem(long verifyResult, const std::string& details) {
    switch (verifyResult) {
        case kExpired:
            return "it has expired";
        case kNotYetValid:
            return "it is not valid yet";
        case kIssuerUnknown:
        case kSelfSigned:
        case kSelfSignedInChain:
        case kIssuerUnknownLocally:
        case kLeafUnverifiable:
            return "it is issued by an unknown authority";
        case kRevoked:
            return "it has been revoked";
        case kHostnameMismatch:
        case kIpAddressMismatch:
            return "it was issued for another name";
        default:
            break;
    }
    // libcurl checks the name itself, once OpenSSL accepted the chain.
    if (details.find("subject name") != std::string::npos ||
        details.find("host name") != std::string::npos) {
        return "it was issued for another name";
    }
    return {};
}

}  // namespace

void CurlRequest::SetCurlOptions(std::string proxyConfig, ProxyRoute proxyRoute) {
    gatherLimit_ = 0;
    CURL* h = handle_.get();
    const Params& p = *params_;
    curl_easy_reset(h);
    sockets_.Install(h);
    headers_.reset();
    errorBuffer_[0] = '\0';

    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, p.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, p.userAgent.c_str());

    if (p.method == Params::kPost) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The size as well, so that a body with zero bytes inside is sent whole.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, p.body.c_str());
        const std::string header = "Content-Type: " + p.contentType;
        headers_.reset(curl_slist_append(headers_.release(), header.c_str()));
    }

    if (p.rangeStart != 0 || p.rangeEnd != Params::kNoRangeEnd) {
        // An open end is sent as "start-": servers such as nginx refuse an end of 2^64-1.
        const std::string range =
            std::to_string(p.rangeStart) + "-" +
            (p.rangeEnd == Params::kNoRangeEnd ? std::string() : std::to_string(p.rangeEnd));
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());  // libcurl copies option strings
        // Bodies arrive in fewer, larger reads and writes: each is a system call, and each
        // write a lock of the target file.
        const bool large =
            p.rangeEnd != Params::kNoRangeEnd && p.rangeEnd - p.rangeStart >= kLargeBody;
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, large ? kLargeBodyBuffer : kSmallBodyBuffer);
        gatherLimit_ = large ? kLargeBodyWrite : static_cast<std::size_t>(kSmallBodyBuffer);
    } else if (!p.acceptEncoding.empty()) {
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, p.acceptEncoding.c_str());
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlRequest::WriteFunction);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlRequest::ProgressFunction);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 1L);
    // Each redirect is checked before libcurl follows it.
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlRequest::HeaderFunction);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Web schemes only; a redirect never takes an https request down to plain http.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(p.url) ? "https" : "http,https");

    // Never turned off: an https server is trusted only with a valid certificate for its name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!tls_.caFile.empty()) {
        // The bundle replaces the system's store rather than adding to it.
        curl_easy_setopt(h, CURLOPT_CAINFO, tls_.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    // TLS 1.2 at least, towards servers and towards an https proxy alike.
    const long tlsFloor =
        tls_.minVersion == "1.3" ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
    curl_easy_setopt(h, CURLOPT_SSLVERSION, tlsFloor);
    curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, tlsFloor);

    // No CURLOPT_MAXFILESIZE: libcurl applies it to a redirect's own body too. The header
    // function refuses a declared length over the limit for the answer that is used, and the
    // write function stops a body that declares none.

    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(p.connectTimeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(p.timeout));
    if (p.lowSpeedLimit > 0 && p.lowSpeedTime > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(p.lowSpeedLimit));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(p.lowSpeedTime));
    }

    status_.proxyConfig = std::move(proxyConfig);
    status_.proxyUrl = std::move(proxyRoute.url);
    // An empty proxy is set as well: the proxy layer decides, never libcurl's own reading of
    // the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, status_.proxyUrl.c_str());
    // Apart from the URL, which the status shows.
    if (!status_.proxyUrl.empty() && !proxyRoute.user.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxyRoute.user.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxyRoute.password.c_str());
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
}

Status CurlRequest::GetResponse() {
    {
        std::lock_guard lock(mutex_);
        if (status_.state != State::NotStarted) return status_;
        performing_ = true;
        status_.state = State::Running;
    }
    acknowledged_ = false;
    headerBytes_ = 0;
    headersEnded_ = false;
    const CURLcode code = curl_easy_perform(handle_.get());
    if (!gathered_.empty()) {
        // Whatever arrived is written, also from a transfer that broke off: the counts stay
        // true. Not after an abort or a refusal, which wrote nothing more either.
        bool running;
        {
            std::lock_guard lock(mutex_);
            running = status_.state == State::Running;
        }
        if (running) WriteGathered();
        gathered_.clear();
    }
    std::lock_guard lock(mutex_);
    UpdateStatusFromCurl(code);
    return status_;
}

Status CurlRequest::GetStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void CurlRequest::Abort() {
    std::lock_guard lock(mutex_);
    if (status_.state == State::NotStarted || status_.state == State::Running) {
        status_.state = State::Aborted;
    }
}

bool CurlRequest::Reset(const Params& params, std::shared_ptr<Proxy> proxy) {
    {
        // Cheap refusal before a possibly slow proxy lookup.
        std::lock_guard lock(mutex_);
        if (status_.state == State::Running || performing_) return false;
    }
    std::string proxyConfig = proxy ? proxy->GetProxyConfig() : std::string();
    ProxyRoute proxyRoute = proxy ? proxy->GetRouteForUrl(params.url) : ProxyRoute();
    std::lock_guard lock(mutex_);
    if (status_.state == State::Running || performing_) return false;
    params_ = params;
    proxy_ = std::move(proxy);
    status_ = Status();
    SetCurlOptions(std::move(proxyConfig), std::move(proxyRoute));
    return true;
}

std::size_t CurlRequest::WriteFunction(char* data, std::size_t size, std::size_t count,
                                       void* self) {
    auto* request = static_cast<CurlRequest*>(self);
    const std::size_t bytes = size * count;
    {
        std::lock_guard lock(request->mutex_);
        if (request->status_.state != State::Running) return 0;
        // Checked before the writer sees the bytes, so a hostile body never costs more than
        // the limit.
        const std::uint64_t limit = request->params_->maxBodySize;
        const std::uint64_t taken = request->status_.bytesWritten + request->gathered_.size();
        if (bytes > limit - std::min(limit, taken)) {
            request->status_.state = State::DataOutOfRange;
            request->status_.errorSummary = BodyTooLargeSummary(limit);
            return 0;
        }
    }
    std::vector<char>& gathered = request->gathered_;
    const std::size_t gatherLimit = request->gatherLimit_;
    if (gatherLimit != 0) {
        if (gathered.size() + bytes > gatherLimit && !request->WriteGathered()) return 0;
        if (bytes < gatherLimit) {
            if (gathered.capacity() < gatherLimit) gathered.reserve(gatherLimit);
            gathered.insert(gathered.end(), data, data + bytes);
            return bytes;
        }
    }
    // The writer runs without the lock so that Abort and GetStatus never wait for it.
    const Status written = request->params_->writeCallback.get().Write(data, bytes);
    request->UpdateStatusFromWrite(written);
    return static_cast<std::size_t>(written.bytesWritten);
}

std::size_t CurlRequest::HeaderFunction(char* data, std::size_t size, std::size_t count,
                                        void* self) {
    auto* request = static_cast<CurlRequest*>(self);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (boost::algorithm::starts_with(line, "HTTP/") &&
        (request->headerBytes_ == 0 || request->headersEnded_)) {
        // The status line of the next response (a redirect's or a proxy's came before): its
        // headers are counted afresh. A header line that merely begins with "HTTP/" is none.
        request->headerBytes_ = 0;
        request->headersEnded_ = false;
    }
    request->headerBytes_ += bytes;
    if (request->headerBytes_ > kMaxHeaderBytes) {
        return request->Refuse(State::DataOutOfRange, HeadersTooLargeSummary());
    }
    if (line == "\r\n" || line == "\n") {
        request->headersEnded_ = true;
        return bytes;
    }
    // The status code as libcurl itself read it, which decides whether it follows a Location:
    // our own reading of the lines could differ from it (a header line that merely began
    // with "HTTP/" once let a redirect through unchecked).
    long responseCode = 0;
    curl_easy_getinfo(request->handle_.get(), CURLINFO_RESPONSE_CODE, &responseCode);
    const bool redirect = responseCode >= 300 && responseCode <= 399;
    constexpr std::string_view kContentLength = "content-length:";
    if (!redirect && boost::algorithm::istarts_with(line, kContentLength)) {
        // Refused before the body; only the answer that is used is bounded, never the body of
        // a redirect, which libcurl drops.
        const std::string value =
            boost::algorithm::trim_copy(std::string(line.substr(kContentLength.size())));
        std::uint64_t length = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        const std::uint64_t limit = request->params_->maxBodySize;
        if ((error == std::errc::result_out_of_range ||
             (error == std::errc() && end == value.data() + value.size() && length > limit)) &&
            limit != Params::kNoBodyLimit) {
            return request->Refuse(State::DataOutOfRange, BodyTooLargeSummary(limit));
        }
        return bytes;
    }
    constexpr std::string_view kLocation = "location:";
    if (!redirect || !boost::algorithm::istarts_with(line, kLocation)) {
        return bytes;
    }
    const std::string target =
        boost::algorithm::trim_copy(std::string(line.substr(kLocation.size())));
    const std::string cause = request->RedirectRefusal(target);
    if (cause.empty()) return bytes;
    return request->Refuse(State::RedirectRefused, "redirect refused", cause);
}

std::size_t CurlRequest::Refuse(State state, std::string summary, std::string cause) {
    std::lock_guard lock(mutex_);
    if (status_.state == State::Running) {
        status_.state = state;
        status_.errorSummary = std::move(summary);
        status_.errorCause = std::move(cause);
    }
    return 0;  // libcurl stops at once
}

std::string CurlRequest::RedirectRefusal(const std::string& target) const {
    char* effective = nullptr;
    const std::string current =
        curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
                effective
            ? std::string(effective)
            : params_->url;
    const std::string from = Authority(current) + " redirected a request";
    const std::optional<UrlParts> parts = ResolveUrl(current, target);
    if (!parts) return from + " to an address that cannot be read, which is refused";
    const std::string origin = Origin(parts->scheme, parts->host, parts->port);
    // Without the user information, which no message repeats.
    const std::string to = from + " to " + origin + parts->path + ", which is refused: ";
    if (!parts->user.empty() || !parts->password.empty()) {
        return to + "the address carries user information, and a redirect never takes "
                    "credentials anywhere";
    }
    const auto& allowed = params_->redirectOrigins;
    if (allowed && !std::binary_search(allowed->begin(), allowed->end(), origin)) {
        return to + "with a trusted publisher key a request may only be redirected to the "
                    "content nodes of the list";
    }
    return {};
}

bool CurlRequest::WriteGathered() {
    const std::size_t count = gathered_.size();
    if (count == 0) return true;
    const Status written = params_->writeCallback.get().Write(gathered_.data(), count);
    gathered_.clear();
    UpdateStatusFromWrite(written);
    return written.state == State::Succeeded && written.bytesWritten == count;
}

int CurlRequest::ProgressFunction(void* self, std::int64_t downloadTotal, std::int64_t downloaded,
                                  std::int64_t, std::int64_t) {
    auto* request = static_cast<CurlRequest*>(self);
    {
        std::lock_guard lock(request->mutex_);
        if (request->status_.state != State::Running) return 42;
    }
    // libcurl reads until the socket has nothing more before it calls in here.
    if (!request->acknowledged_ && downloaded > 0 && downloadTotal > downloaded) {
        request->acknowledged_ = true;
        request->AcknowledgeShortBody();
    }
    // libcurl calls in after each pass over the connection and at least once a second: what
    // a pass gathered is written, so progress never waits for a slow body to fill the buffer.
    return request->WriteGathered() ? 0 : 42;
}

void CurlRequest::AcknowledgeShortBody() {
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK &&
        curl_easy_getinfo(handle_.get(), CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) {
        sockets_.AcknowledgeNow(ip, port);
    }
}

void CurlRequest::UpdateStatusFromWrite(const Status& writerStatus) {
    std::lock_guard lock(mutex_);
    status_.bytesWritten += writerStatus.bytesWritten;
    if (status_.state == State::Running && writerStatus.state != State::Succeeded) {
        status_.state =
            writerStatus.state == State::DataOutOfRange || writerStatus.state == State::OutOfMemory
                ? writerStatus.state
                : State::WriteFailed;
        status_.errorSummary = writerStatus.errorSummary;
    }
}

void CurlRequest::UpdateStatusFromCurl(int code) {
    CURL* h = handle_.get();
    long responseCode = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &responseCode) == CURLE_OK) {
        status_.httpResponseCode = responseCode;
    }
    // A proxy that refused to open a tunnel answered only the CONNECT.
    long connectCode = 0;
    if (status_.httpResponseCode == 0 &&
        curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK) {
        status_.httpResponseCode = connectCode;
    }
    char* ip = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) status_.ip = ip;

    const Params& p = *params_;
    const auto time = [&](CURLINFO info) {
        double seconds = 0;
        if (curl_easy_getinfo(h, info, &seconds) != CURLE_OK) seconds = 0;
        return GetTime(seconds, p.connectTimeout, p.timeout);
    };
    status_.resolveTimeMs = time(CURLINFO_NAMELOOKUP_TIME);
    status_.connectTimeMs = time(CURLINFO_CONNECT_TIME);
    status_.firstByteTimeMs = time(CURLINFO_STARTTRANSFER_TIME);
    status_.requestTimeMs = time(CURLINFO_TOTAL_TIME);

    performing_ = false;
    if (status_.state != State::Running) return;
    if (code == CURLE_OK) {
        status_.state = State::Succeeded;
        return;
    }
    // libcurl refuses a header line over its own limit as if memory ran out: it is the
    // answer's fault, not the machine's, and another server may answer well.
    if (code == CURLE_OUT_OF_MEMORY && !headersEnded_ && !status_.ip.empty()) {
        status_.state = State::DataOutOfRange;
        status_.errorSummary = HeadersTooLargeSummary();
        status_.errorDetails = errorBuffer_.data();
        return;
    }
    if (code == CURLE_FILESIZE_EXCEEDED && p.maxBodySize != Params::kNoBodyLimit) {
        status_.state = State::DataOutOfRange;
        status_.errorSummary = BodyTooLargeSummary(p.maxBodySize);
        status_.errorDetails = errorBuffer_.data();
        return;
    }
    status_.state = StateFromCurlCode(code, status_.httpResponseCode);
    status_.errorSummary = "libcurl error " + std::to_string(code) + " (HTTP " +
                           std::to_string(status_.httpResponseCode) + ")";
    status_.errorDetails = errorBuffer_.data();
    status_.errorCause = TlsCause(code);
    // A refused downgrade is as final as a refused certificate: the same answer comes again.
    if (!status_.errorCause.empty()) status_.state = State::TlsFailure;
    if (code == CURLE_SSL_CONNECT_ERROR) {
        // A system error under the handshake (a reset connection) is the network's doing; a
        // handshake the peer answered wrongly or with an alert leaves none.
        long osError = 0;
        status_.handshakeCutShort =
            curl_easy_getinfo(handle_.get(), CURLINFO_OS_ERRNO, &osError) == CURLE_OK &&
            osError != 0;
    }
}

std::string CurlRequest::TlsCause(int code) const {
    CURL* h = handle_.get();
    const Params& p = *params_;
    char* effective = nullptr;
    const std::string url =
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective
            ? std::string(effective)
            : p.url;
    const std::string details = errorBuffer_.data();
    const std::string detail = details.empty() ? std::string() : " (" + details + ")";
    if (code == CURLE_UNSUPPORTED_PROTOCOL && IsHttps(p.url) && !IsHttps(url)) {
        return Authority(p.url) + " redirected an https request to " + url +
               ", which is refused: an https transfer never continues over plain http";
    }
    if (code == CURLE_SSL_CONNECT_ERROR && IsVersionRefusal(details)) {
        // Not the network: the server offers no version this client takes, every time.
        return "no secure connection to " + Authority(url) +
               " could be made: it offers no TLS version this client accepts (" + tls_.minVersion +
               " or newer)" + detail;
    }
    if (StateFromCurlCode(code, 0) != State::TlsFailure) return {};
    if (code == CURLE_SSL_CACERT_BADFILE) {
        return "the certificate authorities in " +
               (tls_.caFile.empty() ? std::string("the system's store") : tls_.caFile) +
               " cannot be read" + detail;
    }
    const std::string host = Authority(url);
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        long verifyResult = 0;
        if (curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult) != CURLE_OK) {
            verifyResult = 0;
        }
        const std::string problem = CertificateProblem(verifyResult, details);
        return "the TLS certificate of " + host + " could not be verified" +
               (problem.empty() ? std::string() : ": " + problem) + detail;
    }
    return "no secure connection to " + host + " could be made" + detail;
}

}  // namespace qrn::http
