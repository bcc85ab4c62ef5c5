#include "qrn/testing/TestNode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qrn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct TestNode::Connection {
    int fd = -1;
    int id = 0;
    // False once the serving thread closed fd (guarded by the node's mutex).
    bool open = true;
};

namespace {

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string ReasonOf(int status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return reason.empty() ? "Status" : std::string(reason);
}

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range; false when the header is not one.
bool ParseRange(const std::string& header, std::uint64_t size, bool& satisfiable,
                std::uint64_t& first, std::uint64_t& last) {
    const std::string prefix = "bytes=";
    if (header.rfind(prefix, 0) != 0) return false;
    const std::string spec = header.substr(prefix.size());
    if (spec.find(',') != std::string::npos) return false;
    const auto dash = spec.find('-');
    if (dash == std::string::npos) return false;
    const std::string a = spec.substr(0, dash);
    const std::string b = spec.substr(dash + 1);
    const auto digits = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    try {
        if (a.empty()) {
            if (!digits(b)) return false;
            const std::uint64_t suffix = std::stoull(b);
            satisfiable = suffix > 0 && size > 0;
            first = suffix >= size ? 0 : size - suffix;
            last = size == 0 ? 0 : size - 1;
            return true;
        }
        if (!digits(a) || (!b.empty() && !digits(b))) return false;
        first = std::stoull(a);
        // Ends beyond the file, as large as 2^64-1, are clamped.
        last = b.empty() ? UINT64_MAX : std::stoull(b);
        if (last < first) return false;
    } catch (const std::out_of_range&) {
        if (!a.empty() && !b.empty()) {
            try {
                first = std::stoull(a);
            } catch (const std::exception&) {
                return false;
            }
            last = UINT64_MAX;
        } else {
            return false;
        }
    }
    satisfiable = first < size;
    if (size > 0) last = std::min(last, size - 1);
    return true;
}

}  // namespace

TestNode::TestNode(std::uint16_t port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("TestNode: socket failed");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd_);
        throw std::runtime_error(std::string("TestNode: cannot listen: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TestNode::~TestNode() { Stop(); }

void TestNode::Stop() {
    std::vector<std::pair<std::shared_ptr<Connection>, std::thread>> connections;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptThread_.joinable()) return;
        stopping_ = true;
        // Unblocks accept and every blocked read; the descriptors are closed by their owners.
        ::shutdown(listenFd_, SHUT_RDWR);
        for (const auto& [connection, thread] : connections_) {
            if (connection->open) ::shutdown(connection->fd, SHUT_RDWR);
        }
    }
    stopped_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& [connection, thread] : connections) thread.join();
    std::lock_guard lock(mutex_);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void TestNode::AddFile(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = std::make_shared<const std::string>(std::move(bytes));
}

void TestNode::ServeFolder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
}

void TestNode::SetFaultPlan(const FaultPlan& plan) {
    std::lock_guard lock(mutex_);
    plan_ = plan;
    failuresLeft_ = plan.failFirst;
}

void TestNode::SetPostResponse(int status, std::string body) {
    std::lock_guard lock(mutex_);
    postStatus_ = status;
    postBody_ = std::move(body);
}

void TestNode::EnableForwarding(bool enable) {
    std::lock_guard lock(mutex_);
    forwarding_ = enable;
}

std::string TestNode::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> TestNode::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> TestNode::PostBodies() const {
    std::lock_guard lock(mutex_);
    return postBodies_;
}

void TestNode::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    postBodies_.clear();
    attempts_.clear();
}

int TestNode::Connections() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}

bool TestNode::SleepFor(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void TestNode::AcceptLoop() {
    while (true) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        const int acceptError = errno;
        std::vector<std::thread> finished;
        std::unique_lock lock(mutex_);
        // Threads of closed connections are done or about to be: join them outside the lock.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->first->open) {
                ++it;
            } else {
                finished.push_back(std::move(it->second));
                it = connections_.erase(it);
            }
        }
        if (!finished.empty()) {
            lock.unlock();
            for (auto& thread : finished) thread.join();
            lock.lock();
        }
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (acceptError == EINTR || acceptError == ECONNABORTED) continue;
            return;
        }
        ++connectionCount_;
        if (plan_.refuseConnections) {
            // Reset at once, without a response.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->id = connectionCount_;
        connections_.emplace_back(connection,
                                  std::thread([this, connection] { Serve(connection); }));
    }
}

void TestNode::Serve(std::shared_ptr<Connection> connection) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code assignError;
    socket.assign(asio::ip::tcp::v4(), connection->fd, assignError);
    beast::flat_buffer buffer;
    const int fd = connection->fd;

    bool keepOpen = !assignError;
    while (keepOpen) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(256u << 20);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) break;
        const http::request<http::string_body> req = parser.release();
        keepOpen = req.keep_alive();

        RecordedRequest record;
        record.method = std::string(req.method_string());
        record.target = std::string(req.target());
        record.path = record.target.substr(0, record.target.find('?'));
        for (const auto& field : req) {
            record.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
        }
        if (auto it = record.headers.find("range"); it != record.headers.end()) {
            record.range = it->second;
        }
        record.body = req.body();
        record.connection = connection->id;

        FaultPlan plan;
        bool failNow = false;
        bool forwarding = false;
        std::shared_ptr<const std::string> file;
        std::string folder;
        int postStatus = 200;
        std::string postBody;
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            record.attempt = ++attempts_[record.path];
            plan = plan_;
            if (failuresLeft_ > 0) {
                --failuresLeft_;
                failNow = true;
            }
            forwarding = forwarding_;
            if (auto it = files_.find(record.path); it != files_.end()) file = it->second;
            folder = folder_;
            postStatus = postStatus_;
            postBody = postBody_;
            if (req.method() == http::verb::post) postBodies_.push_back(req.body());
            index = requests_.size();
            requests_.push_back(record);
        }
        const auto setStatus = [&](int status) {
            std::lock_guard lock(mutex_);
            if (index < requests_.size()) requests_[index].status = status;
        };

        if (plan.headerDelay.count() > 0 && !SleepFor(plan.headerDelay)) break;

        int status = 200;
        std::string extraHeaders;
        std::shared_ptr<const std::string> content;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        bool ranged = false;
        std::string plainBody;
        std::string contentType = "application/octet-stream";

        if (failNow || plan.status != 0) {
            status = failNow ? plan.failStatus : plan.status;
            plainBody = "fault\n";
            contentType = "text/plain";
        } else if (forwarding && record.target.rfind("http://", 0) == 0) {
            // A forwarding proxy for loopback origins only.
            std::string rest = record.target.substr(7);
            const auto slash = rest.find('/');
            const std::string authority = rest.substr(0, slash);
            const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
            const auto colon = authority.rfind(':');
            const std::string host = authority.substr(0, colon);
            const std::string port =
                colon == std::string::npos ? "80" : authority.substr(colon + 1);
            status = 502;
            plainBody = "bad gateway\n";
            if (host == "127.0.0.1" || host == "localhost") {
                try {
                    asio::io_context clientIo;
                    asio::ip::tcp::resolver resolver(clientIo);
                    asio::ip::tcp::socket upstream(clientIo);
                    asio::connect(upstream, resolver.resolve("127.0.0.1", port));
                    http::request<http::string_body> forward = req;
                    forward.target(path);
                    forward.erase("Proxy-Connection");
                    forward.keep_alive(false);
                    forward.prepare_payload();
                    http::write(upstream, forward);
                    beast::flat_buffer upstreamBuffer;
                    http::response_parser<http::string_body> responseParser;
                    responseParser.body_limit(256u << 20);
                    responseParser.skip(req.method() == http::verb::head);
                    http::read(upstream, upstreamBuffer, responseParser);
                    auto response = responseParser.release();
                    status = response.result_int();
                    plainBody = response.body();
                    for (const auto& field : response) {
                        const std::string name = Lower(std::string(field.name_string()));
                        if (name == "content-length" || name == "connection") continue;
                        extraHeaders += std::string(field.name_string()) + ": " +
                                        std::string(field.value()) + "\r\n";
                    }
                    contentType.clear();
                } catch (const std::exception&) {
                    status = 502;
                }
            }
        } else if (req.method() == http::verb::post) {
            status = postStatus;
            plainBody = postBody;
            contentType = "text/plain";
        } else if (record.path.rfind("/redirect/", 0) == 0) {
            const std::string rest = record.path.substr(10);
            const auto slash = rest.find('/');
            const int hops = std::atoi(rest.substr(0, slash).c_str());
            const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
            if (hops > 0) {
                status = 302;
                extraHeaders = "Location: /redirect/" + std::to_string(hops - 1) + target + "\r\n";
            } else {
                std::lock_guard lock(mutex_);
                if (auto it = files_.find(target); it != files_.end()) file = it->second;
                status = file ? 200 : 404;
            }
            content = file;
        } else {
            content = file;
            if (!content && !folder.empty() && record.path.find("..") == std::string::npos) {
                std::ifstream in(folder + record.path, std::ios::binary);
                if (in) {
                    std::ostringstream data;
                    data << in.rdbuf();
                    content = std::make_shared<const std::string>(data.str());
                }
            }
            status = content ? 200 : 404;
        }
        if (status == 404 && !content) {
            plainBody = "not found\n";
            contentType = "text/plain";
        }

        std::uint64_t size = 0;
        if (content && status == 200) {
            size = content->size();
            bool satisfiable = true;
            if (!record.range.empty() && !plan.ignoreRange &&
                ParseRange(record.range, size, satisfiable, first, last)) {
                if (!satisfiable) {
                    status = 416;
                    extraHeaders += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
                    content.reset();
                } else {
                    status = 206;
                    ranged = true;
                    extraHeaders += "Content-Range: bytes " + std::to_string(first) + "-" +
                                    std::to_string(last) + "/" + std::to_string(size) + "\r\n";
                }
            } else {
                first = 0;
                last = size == 0 ? 0 : size - 1;
            }
        } else {
            content.reset();
        }

        const std::uint64_t fileBytes = content ? (size == 0 ? 0 : last - first + 1) : 0;
        const std::uint64_t bodyLength =
            content ? fileBytes + plan.extraBodyBytes : plainBody.size();
        if (plan.noContentLength) keepOpen = false;
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
        if (!plan.noContentLength) {
            head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
        }
        if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
        if (content) head += "Accept-Ranges: bytes\r\n";
        head += extraHeaders;
        head += keepOpen ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        head += "\r\n";
        setStatus(status);
        if (!SendAll(fd, head.data(), head.size())) break;
        if (req.method() == http::verb::head) continue;

        // The body, with the plan's byte flip, rate and drop.
        std::string body = content ? content->substr(static_cast<std::size_t>(first),
                                                     static_cast<std::size_t>(bodyLength))
                                   : plainBody;
        if (content) body.resize(static_cast<std::size_t>(bodyLength), 'x');
        if (content && plan.flipByteAt && *plan.flipByteAt >= first &&
            *plan.flipByteAt < first + bodyLength) {
            body[static_cast<std::size_t>(*plan.flipByteAt - first)] ^= '\xff';
        }
        (void)ranged;
        std::size_t limit = body.size();
        bool drop = false;
        if (plan.dropAfterBytes && *plan.dropAfterBytes < limit) {
            limit = static_cast<std::size_t>(*plan.dropAfterBytes);
            drop = true;
        }
        bool ok = true;
        if (plan.trickleBytesPerSecond > 0) {
            // Twenty slices a second.
            const std::size_t slice =
                std::max<std::size_t>(1, static_cast<std::size_t>(plan.trickleBytesPerSecond / 20));
            for (std::size_t sent = 0; ok && sent < limit; sent += slice) {
                const std::size_t n = std::min(slice, limit - sent);
                ok = SendAll(fd, body.data() + sent, n) &&
                     (sent + n >= limit || SleepFor(std::chrono::nanoseconds(
                                               1'000'000'000ull * n / plan.trickleBytesPerSecond)));
            }
        } else {
            ok = SendAll(fd, body.data(), limit);
        }
        if (!ok || drop) break;
    }

    std::lock_guard lock(mutex_);
    connection->open = false;
    boost::system::error_code ignored;
    if (!assignError) {
        socket.close(ignored);
    } else {
        ::close(fd);
    }
}

}  // namespace qrn::testing
