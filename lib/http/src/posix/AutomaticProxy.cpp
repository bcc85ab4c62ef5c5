/*
 * Finds the proxy for a URL by running a configuration script. GetProxyForUrl reduces the URL to
 * its origin and asks the process-wide PacCache, which calls back into FetchScript and Evaluate
 * when it has no fresh answer. FetchScript takes the script from memory, a local file or HTTP, and
 * Evaluate passes it to a helper process. One deadline, computed at the start of the cache lookup,
 * covers waiting, fetching and evaluating. A missing result becomes an empty string.
 */
#include "posix/AutomaticProxy.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string_view>

#include <curl/curl.h>
#include <unistd.h>

#include "qrn/http/Url.h"

#include "CurlRequest.h"
#include "posix/PacCache.h"
#include "posix/PacHelper.h"
#include "posix/PacHelperPath.h"
#include "posix/ProxyParser.h"

namespace qrn::http::posix {

namespace {

// 4 MiB, applied to scripts read from a file as well as to fetched ones.
constexpr std::size_t kMaxScriptSize = 4u << 20;
// The longest a script's fetch may take when the lookup has no time limit of its own.
constexpr std::chrono::seconds kUnlimitedFetchTime{10};

// 1500 becomes 1.5. A negative limit becomes 0, which gives a deadline that has passed by the time
// it is checked, whereas 0 becomes the largest double, which DeadlineIn turns into no deadline.
double ToSeconds(std::int64_t timeLimitMs) {
    if (timeLimitMs == 0) return std::numeric_limits<double>::max();
    return timeLimitMs < 0 ? 0.0 : static_cast<double>(timeLimitMs) / 1000.0;
}

Deadline DeadlineIn(double seconds) {
    // Tested before the conversion below, because multiplying the "no limit" value by 1000 and
    // casting it to an integer would be undefined.
    if (seconds >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    // Returning less than was offered makes libcurl abort the transfer with an error, so an
    // oversized script is rejected as a whole instead of being cut off.
    if (body->size() + size * count > kMaxScriptSize) return 0;
    body->append(data, size * count);
    return size * count;
}

// Fetches a script over HTTP(S) directly (a PAC file is never fetched through a proxy), checked
// as every request is: the trusted authorities and the oldest TLS version of `tls`, and never from
// https down to http on a redirect. Always bounded in time.
std::optional<std::string> FetchHttp(const std::string& url, const TlsOptions& tls,
                                     Deadline deadline) {
    if (!Curl) return std::nullopt;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return std::nullopt;
    CURL* h = handle.get();
    std::string body;
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An empty string switches proxies off explicitly; leaving the option unset would let libcurl
    // take one from environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    // Makes a status of 400 or above a failure, so an error page is not taken for a script.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    const bool https = ParseUrl(url) && ParseUrl(url)->scheme == "https";
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(tls.minVersion == "1.3" ? CURL_SSLVERSION_TLSv1_3
                                                               : CURL_SSLVERSION_TLSv1_2));
    if (!tls.caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, tls.caFile.c_str());
        // Clears the default certificate directory, which would otherwise be accepted alongside
        // the given file.
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (!deadline) deadline = std::chrono::steady_clock::now() + kUnlimitedFetchTime;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline - std::chrono::steady_clock::now())
                          .count();
    // Must come before the options below: libcurl reads a time-out of 0 as no limit at all.
    if (left <= 0) return std::nullopt;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    return body;
}

// A configuration script that silently went direct would be hard to diagnose: said once.
void ReportMissingHelper(const std::vector<std::string>& candidates) {
    static std::atomic<bool> reported{false};
    // The atomic exchange lets exactly one thread through, even when several find the helper
    // missing at once.
    if (reported.exchange(true)) return;
    std::string places;
    for (const std::string& candidate : candidates) {
        places += (places.empty() ? "" : ", ") + candidate;
    }
    std::fprintf(stderr,
                 "qrn: proxy auto-configuration helper %s not found (looked in: %s); "
                 "requests connect directly\n",
                 kPacHelperName, places.c_str());
}

// The decoded path of a "file:" URL ("file:///path" or "file://host/path"), or nothing.
std::optional<std::string> FilePath(const std::string& url) {
    constexpr std::string_view kScheme = "file://";
    if (url.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return std::nullopt;
    }
    const auto pathStart = url.find('/', kScheme.size());
    if (pathStart == std::string::npos) return std::nullopt;
    return PercentDecode(url.substr(pathStart, url.find_first_of("?#", pathStart) - pathStart));
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[8192];
    // The last block is usually short, which makes read fail although bytes arrived; gcount keeps
    // them from being lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxScriptSize) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

AutomaticProxy::AutomaticProxy(std::string pacUrl, std::int64_t timeLimitMs, TlsOptions tls)
    : pacUrl_(std::move(pacUrl)), tls_(std::move(tls)), timeLimit_(ToSeconds(timeLimitMs)) {}

AutomaticProxy::AutomaticProxy(Script script, std::int64_t timeLimitMs)
    : script_(std::move(script.text)), timeLimit_(ToSeconds(timeLimitMs)) {}

// A script given as text wins over the URL, and a URL with a scheme other than file, http or https
// yields nothing.
std::optional<std::string> AutomaticProxy::FetchScript(Deadline deadline) const {
    if (script_) return script_;
    if (pacUrl_.empty()) return std::nullopt;
    if (const std::optional<std::string> path = FilePath(pacUrl_)) return ReadFile(*path);
    const std::optional<UrlParts> url = ParseUrl(pacUrl_);
    if (url && (url->scheme == "http" || url->scheme == "https")) {
        return FetchHttp(pacUrl_, tls_, deadline);
    }
    return std::nullopt;
}

std::optional<std::string> AutomaticProxy::Evaluate(const std::string& script,
                                                    const std::string& url, const std::string& host,
                                                    Deadline deadline) {
    // The helper reads the URL and host lines, then the script to the end.
    if (url.find('\n') != std::string::npos || host.find('\n') != std::string::npos) {
        return std::nullopt;
    }
    const PacHelperSearch helper = FindPacHelper();
    if (!helper.found) {
        ReportMissingHelper(helper.candidates);
        return std::nullopt;
    }
    return RunPacHelper(*helper.found, {}, url + "\n" + host + "\n" + script, deadline);
}

std::string AutomaticProxy::GetProxyForUrl(const std::string& url) {
    const std::optional<UrlParts> parts = ParseUrl(url);
    if (!parts) return {};
    const std::string& host = parts->host;
    // "scheme://host[:port]/", the port left out when it is the scheme's own.
    const std::string origin = Origin(parts->scheme, host, parts->port) + "/";
    if (!script_ && pacUrl_.empty()) return {};
    // Scripts given as text are told apart from URLs, which never begin with a space; a URL
    // trusted on other authorities is another source.
    const std::string source =
        script_ ? " " + *script_ : pacUrl_ + (tls_.caFile.empty() ? "" : "\n" + tls_.caFile);
    // The callbacks capture this object and locals by reference, which works because Lookup runs
    // them on the calling thread before it returns.
    const std::optional<std::string> result = PacCache::Instance().Lookup(
        source, origin, [this](const Deadline& deadline) { return FetchScript(deadline); },
        [&](const std::string& script, const Deadline& deadline) {
            return Evaluate(script, origin, host, deadline);
        },
        DeadlineIn(timeLimit_));
    if (!result) return {};
    return ProxyParser::GetProxyUrlFromPacResult(*result);
}

}  // namespace qrn::http::posix
