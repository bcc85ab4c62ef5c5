// Answers of a content node as a request sees them: status line, headers (Content-Length,
// Content-Range, Transfer-Encoding, Location, ...) and body, through the real libcurl request
// and its header and write callbacks. The first input byte picks the request (bit 0: a chunk's
// range, bit 1: redirects limited to the node's origin as with a trusted publisher key, bit 2: a
// small body limit); the rest is what the server sends on every connection, then it closes.
//
// Every request goes through a proxy on 127.0.0.1 that is this server, so that whatever host a
// redirect names, nothing leaves the machine; the server sees each request's absolute target.
// The request must end in a final state, with no more body than its limit, every byte it
// reported written handed to the writer, at most one redirect followed, and, when redirects are
// limited, no request ever sent to another origin.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qrn/http/Params.h"
#include "qrn/http/Proxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/StringstreamWriter.h"
#include "qrn/http/Url.h"

#include "FuzzSupport.h"

namespace {

using qrn::fuzz::Check;
using qrn::http::State;

const char kNodeUrl[] = "http://node.test/packages/pk/file.bin";
const char kNodeOrigin[] = "http://node.test";
constexpr std::uint64_t kSmallLimit = 64;
// The largest request the server reads; libcurl's are a few hundred bytes.
constexpr std::size_t kMaxRequest = 1 << 16;

// Answers every connection with the current answer, then closes it; keeps the request lines.
class Server {
public:
    Server() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        // Runs until the process ends: libFuzzer ends it with exit().
        std::thread([this] { Serve(); }).detach();
    }

    int Port() const { return port_; }

    void SetAnswer(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        requestLines_.clear();
    }

    std::vector<std::string> RequestLines() const {
        std::lock_guard lock(mutex_);
        return requestLines_;
    }

private:
    void Serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            timeval limit{2, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                requestLines_.push_back(request.substr(0, request.find("\r\n")));
                answer = answer_;
            }
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t put =
                    ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) break;
                sent += static_cast<std::size_t>(put);
            }
            ::shutdown(connection, SHUT_WR);
            ::close(connection);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string answer_;
    std::vector<std::string> requestLines_;
};

class LoopbackProxy : public qrn::http::Proxy {
public:
    explicit LoopbackProxy(int port) : url_("http://127.0.0.1:" + std::to_string(port)) {}
    std::string GetProxyConfig() const override { return "fuzz"; }
    std::string GetProxyForUrl(const std::string&) override { return url_; }

private:
    const std::string url_;
};

// The origin of a request line's absolute target ("GET http://host/path HTTP/1.1"), or of the
// authority a CONNECT names.
std::string OriginOfRequestLine(const std::string& line) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    const std::string method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    if (method == "CONNECT") return "connect " + target;
    const auto parts = qrn::http::ParseUrl(target);
    return parts ? qrn::http::Origin(parts->scheme, parts->host, parts->port) : target;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libcurl would send a host that no_proxy names past the proxy, and out.
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    static const auto proxy = std::make_shared<LoopbackProxy>(server.Port());
    static const auto origins =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{kNodeOrigin});
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    server.SetAnswer(qrn::fuzz::Text(data + 1, size - 1));

    std::stringstream body;
    qrn::http::StringstreamWriter writer(body);
    qrn::http::Params params(kNodeUrl, writer);
    if (flags & 1) {
        params.rangeStart = 16;
        params.rangeEnd = 31;
        params.maxBodySize = 16;
    }
    const bool limited = flags & 2;
    if (limited) params.redirectOrigins = origins;
    if (flags & 4) params.maxBodySize = std::min(params.maxBodySize, kSmallLimit);
    params.connectTimeout = 2;
    params.timeout = 5;

    const auto request = qrn::http::MakeCurlRequest(params, proxy);
    const qrn::http::Status status = request->GetResponse();

    Check(status.state != State::NotStarted && status.state != State::Running);
    Check(status.bytesWritten <= params.maxBodySize);
    Check(status.bytesWritten == body.str().size());
    if (status.state == State::RedirectRefused) Check(!status.errorCause.empty());
    const auto lines = server.RequestLines();
    Check(lines.size() <= 2);
    if (limited) {
        for (const auto& line : lines) Check(OriginOfRequestLine(line) == kNodeOrigin);
    }
    return 0;
}
