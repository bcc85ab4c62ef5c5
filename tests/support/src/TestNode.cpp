/*
 * Runs an HTTP/1.1 server on loopback for tests, with one thread that accepts and another for each
 * connection it serves. Serve records a request and copies the current settings under the mutex,
 * chooses a route, builds an Answer, cuts it to the requested range and sends head and body with
 * the planned faults. The setters take the same mutex, so they may be called while requests are
 * running. Stop wakes the threads, joins them and only then closes the listening socket.
 */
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

#include "qrn/testing/NodeAnswer.h"

namespace qrn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Shared by the connections_ list and the serving thread. Serve closes fd; Stop only shuts it
// down, and only while open is true.
struct TestNode::Connection {
    int fd = -1;
    int id = 0;
    // False once the serving thread closed fd (guarded by the node's mutex).
    bool open = true;
};

// What a request found when it was registered, taken under the node's mutex.
struct TestNode::RequestState {
    // A copy, so a plan set while this request is being served affects later requests only.
    FaultPlan plan;
    // The status a fault answers with; 0 when none.
    int faultStatus = 0;
    bool forwarding = false;
    // The file added at the request's path.
    std::shared_ptr<const std::string> file;
    std::string folder;
    int postStatus = 200;
    std::string postBody;
    // The request's place in requests_.
    std::size_t index = 0;
};

namespace {

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part of the data, so the loop goes on with the rest.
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
            // With a size of 10, "bytes=-3" gives 7 to 9 and "bytes=-20" gives 0 to 9. "bytes=-0"
            // parses but cannot be satisfied.
            satisfiable = suffix > 0 && size > 0;
            first = suffix >= size ? 0 : size - suffix;
            last = size == 0 ? 0 : size - 1;
            return true;
        }
        if (!digits(a) || (!b.empty() && !digits(b))) return false;
        first = std::stoull(a);
        // Ends beyond the file, as large as 2^64-1, are clamped.
        last = b.empty() ? UINT64_MAX : std::stoull(b);
        // A reversed range such as "bytes=7-3" counts as no range at all, so the caller serves the
        // whole file.
        if (last < first) return false;
    } catch (const std::out_of_range&) {
        // One of the two numbers overflowed. If first parses on its own it was the end, which then
        // means "to the end of the file"; if first overflows again, the header is rejected.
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
    // With a size of 10, "bytes=4-99" becomes 4 to 9, while "bytes=10-" cannot be satisfied. An
    // empty file satisfies no range, since first is never below 0.
    satisfiable = first < size;
    if (size > 0) last = std::min(last, size - 1);
    return true;
}

// A request as the node records it.
RecordedRequest Record(const http::request<http::string_body>& req, int connection) {
    RecordedRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    // "/a?x=1" gives "/a". Without a query, find returns npos and substr keeps the whole target.
    record.path = record.target.substr(0, record.target.find('?'));
    for (const auto& field : req) {
        // Names are stored in lower case so that lookups such as "range" work however the client
        // spelled them. Of repeated fields the last value stays.
        record.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
    }
    if (auto it = record.headers.find("range"); it != record.headers.end()) {
        record.range = it->second;
    }
    record.body = req.body();
    record.connection = connection;
    return record;
}

}  // namespace

Route RouteRequest(const RecordedRequest& request, int faultStatus, bool forwarding) {
    Route route;
    // The order of the branches is the priority: a fault hides every other route, and a POST is
    // answered as such even below /redirect/.
    if (faultStatus != 0) {
        route.kind = Route::Kind::Fault;
        route.status = faultStatus;
    } else if (forwarding && request.target.rfind("http://", 0) == 0) {
        route.kind = Route::Kind::Forward;
        const std::string rest = request.target.substr(7);
        const auto slash = rest.find('/');
        const std::string authority = rest.substr(0, slash);
        route.path = slash == std::string::npos ? "/" : rest.substr(slash);
        const auto colon = authority.rfind(':');
        route.host = authority.substr(0, colon);
        route.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    } else if (request.method == "POST") {
        route.kind = Route::Kind::Post;
    } else if (request.path.rfind("/redirect/", 0) == 0) {
        route.kind = Route::Kind::Redirect;
        const std::string rest = request.path.substr(10);
        const auto slash = rest.find('/');
        // For a redirect, status holds the number of hops left, not an HTTP status:
        // "/redirect/2/a" gives 2 and the path "/a". Text that is not a number gives 0, which ends
        // the chain.
        route.status = std::atoi(rest.substr(0, slash).c_str());
        route.path = slash == std::string::npos ? "/" : rest.substr(slash);
    } else {
        route.kind = Route::Kind::File;
        route.path = request.path;
    }
    return route;
}

void ApplyRange(Answer& answer, const std::string& range, bool ignoreRange) {
    // Applies to any 404 without a file, so a fault with status 404 also gets this body instead of
    // "fault".
    if (answer.status == 404 && !answer.file) {
        answer.plainBody = "not found\n";
        answer.contentType = "text/plain";
    }
    // Ranges only apply to a file served with 200. A null file tells ResponseBody to use plainBody
    // and ResponseHead to leave out Accept-Ranges.
    if (!answer.file || answer.status != 200) {
        answer.file.reset();
        return;
    }
    const std::uint64_t size = answer.file->size();
    bool satisfiable = true;
    if (!range.empty() && !ignoreRange &&
        ParseRange(range, size, satisfiable, answer.first, answer.last)) {
        if (!satisfiable) {
            answer.status = 416;
            answer.headers += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
            answer.file.reset();
        } else {
            answer.status = 206;
            // With a size of 10, "bytes=2-5" yields "bytes 2-5/10".
            answer.headers += "Content-Range: bytes " + std::to_string(answer.first) + "-" +
                              std::to_string(answer.last) + "/" + std::to_string(size) + "\r\n";
        }
    } else {
        // Set again because ParseRange may have written first and last before it rejected the
        // header. An empty file gets 0 and 0, which ResponseBody handles apart.
        answer.first = 0;
        answer.last = size == 0 ? 0 : size - 1;
    }
}

namespace {

std::uint32_t CrcTableEntry(std::uint32_t index) {
    std::uint32_t entry = index;
    // Subtracting the low bit from 0 gives all ones or all zeros, so the polynomial is XORed in
    // only when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) entry = (entry >> 1) ^ (0xEDB88320u & (0u - (entry & 1u)));
    return entry;
}

// The CRC-32 register (before the final inversion) after `bytes`.
std::uint32_t CrcRegister(const std::string& bytes, std::size_t count) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) {
        crc = (crc >> 8) ^ CrcTableEntry((crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF);
    }
    return crc;
}

}  // namespace

// Changes the first byte and then computes four new last bytes that bring the CRC register back to
// its old value. The length stays the same, and the work is done in place.
void ForgeKeepingCrc32(std::string& bytes) {
    // The size check keeps byte 0, which is flipped, apart from the four bytes that are
    // recomputed.
    if (bytes.size() < 8) throw std::invalid_argument("too few bytes to forge");
    const std::size_t tail = bytes.size() - 4;
    const std::uint32_t target = CrcRegister(bytes, bytes.size());
    bytes[0] = static_cast<char>(bytes[0] ^ 0xFF);
    // Each step of the register shifts right by a byte and XORs a table entry whose top byte
    // names it; going back from the target finds the four entries, and going forward from the
    // register before the tail gives the bytes that select them.
    std::uint32_t indices[4];
    std::uint32_t reg = target;
    for (int k = 3; k >= 0; --k) {
        // The 256 table entries all have different top bytes, so the search ends below 256 with
        // the only match.
        std::uint32_t index = 0;
        while ((CrcTableEntry(index) >> 24) != (reg >> 24)) ++index;
        indices[k] = index;
        // The step back does not know the register's low byte and leaves it 0. After three steps
        // only the low three bytes are unknown, so the top byte read for the fourth index is still
        // exact.
        reg = (reg ^ CrcTableEntry(index)) << 8;
    }
    reg = CrcRegister(bytes, tail);
    for (int k = 0; k < 4; ++k) {
        // A forward step uses the index (reg ^ byte) & 0xFF, so XORing the wanted index with the
        // register's low byte gives the byte to store.
        const std::uint32_t byte = (indices[k] ^ reg) & 0xFF;
        bytes[tail + k] = static_cast<char>(byte);
        reg = (reg >> 8) ^ CrcTableEntry(indices[k]);
    }
    // Both CRCs get the same final inversion, so equal registers mean equal CRC-32 values.
    if (CrcRegister(bytes, bytes.size()) != target) throw std::logic_error("forgery failed");
}

std::string ResponseBody(const Answer& answer, const FaultPlan& plan) {
    // Extra bytes, the flipped byte and the forgery touch file answers only.
    if (!answer.file) return answer.plainBody;
    // An empty file has first and last at 0, for which the formula would give 1 byte.
    const std::uint64_t fileBytes = answer.file->empty() ? 0 : answer.last - answer.first + 1;
    const std::uint64_t length = fileBytes + plan.extraBodyBytes;
    // Extra bytes come from the file beyond the range first, then from the 'x' filling. In a
    // 10-byte file with 3 extra bytes, range 2-5 sends bytes 2 to 8, while range 8-9 sends two
    // file bytes and "xxx".
    std::string body = answer.file->substr(static_cast<std::size_t>(answer.first),
                                           static_cast<std::size_t>(length));
    body.resize(static_cast<std::size_t>(length), 'x');
    // flipByteAt is an offset in the file, not in the body. With 120, a range starting at 100 gets
    // its byte 20 flipped, and a range that does not reach 120 stays intact.
    if (plan.flipByteAt && *plan.flipByteAt >= answer.first &&
        *plan.flipByteAt < answer.first + length) {
        body[static_cast<std::size_t>(*plan.flipByteAt - answer.first)] ^= '\xff';
    }
    // Runs after the flip, so the CRC that is kept is that of the body as it stands here, extra
    // bytes and flipped byte included.
    if (plan.forgeKeepingCrc && answer.status == 206 && body.size() >= 8) ForgeKeepingCrc32(body);
    return body;
}

// bodyLength is the size of the built body, extra bytes included. A drop in SendBody is not
// reflected in it, so the client sees a body shorter than announced.
std::string ResponseHead(const Answer& answer, std::uint64_t bodyLength, bool contentLength,
                         bool keepOpen) {
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonOf(answer.status) + "\r\n";
    if (contentLength) head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    if (!answer.contentType.empty()) head += "Content-Type: " + answer.contentType + "\r\n";
    if (answer.file) head += "Accept-Ranges: bytes\r\n";
    // These are finished lines, each expected to end in CRLF, and go out as they are.
    head += answer.headers;
    head += keepOpen ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return head + "\r\n";
}

namespace {

// The file below `folder` at `path`; none without a folder, for a path with "..", or when it
// cannot be read.
std::shared_ptr<const std::string> ReadFromFolder(const std::string& folder,
                                                  const std::string& path) {
    if (folder.empty() || path.find("..") != std::string::npos) return nullptr;
    std::ifstream in(folder + path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream data;
    data << in.rdbuf();
    return std::make_shared<const std::string>(data.str());
}

// Forwards the request to a loopback origin and answers with its response; 502 for any other
// host or when the origin fails.
Answer Forward(const Route& route, const http::request<http::string_body>& req) {
    // Prepared as a 502 from the start, so each early way out already has a complete answer.
    Answer answer;
    answer.status = 502;
    answer.plainBody = "bad gateway\n";
    if (route.host != "127.0.0.1" && route.host != "localhost") return answer;
    try {
        asio::io_context clientIo;
        asio::ip::tcp::resolver resolver(clientIo);
        asio::ip::tcp::socket upstream(clientIo);
        asio::connect(upstream, resolver.resolve("127.0.0.1", route.port));
        http::request<http::string_body> forward = req;
        // The client sent an absolute target; the origin gets only the path and query.
        forward.target(route.path);
        forward.erase("Proxy-Connection");
        // The upstream socket serves one request and goes away with this call.
        forward.keep_alive(false);
        forward.prepare_payload();
        http::write(upstream, forward);
        beast::flat_buffer upstreamBuffer;
        http::response_parser<http::string_body> responseParser;
        responseParser.body_limit(256u << 20);
        // The response to a HEAD may announce a length but has no body; without this the read
        // would wait for one.
        responseParser.skip(req.method() == http::verb::head);
        http::read(upstream, upstreamBuffer, responseParser);
        auto response = responseParser.release();
        answer.status = response.result_int();
        answer.plainBody = response.body();
        for (const auto& field : response) {
            const std::string name = Lower(std::string(field.name_string()));
            // ResponseHead writes these two itself, from the body's size and the state of the
            // client's connection.
            if (name == "content-length" || name == "connection") continue;
            answer.headers +=
                std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        }
        // The origin's Content-Type is already among the copied headers, so a value here would
        // send a second one.
        answer.contentType.clear();
    } catch (const std::exception&) {
        answer.status = 502;
    }
    return answer;
}

}  // namespace

// Returns false after a send error, a stop during a pause, or a planned drop. Serve then closes
// the connection, which is how the client comes to see a cut-off body.
bool TestNode::SendBody(int fd, const std::string& body, const FaultPlan& plan) {
    std::size_t limit = body.size();
    bool drop = false;
    // A limit equal to or above the body's size drops nothing.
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
            // No pause follows the last slice. SleepFor returns false once the node stops, which
            // ends the loop early.
            ok = SendAll(fd, body.data() + sent, n) &&
                 (sent + n >= limit || SleepFor(std::chrono::nanoseconds(
                                           1'000'000'000ull * n / plan.trickleBytesPerSecond)));
        }
    } else {
        ok = SendAll(fd, body.data(), limit);
    }
    return ok && !drop;
}

TestNode::TestNode(std::uint16_t port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("TestNode: socket failed");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below then reports the real port for port_.
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd_);
        throw std::runtime_error(std::string("TestNode: cannot listen: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Started last, because AcceptLoop uses listenFd_ at once.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TestNode::~TestNode() { Stop(); }

// The joins run without the mutex, since the accept loop and the serving threads need it to
// finish.
void TestNode::Stop() {
    std::vector<std::pair<std::shared_ptr<Connection>, std::thread>> connections;
    {
        std::lock_guard lock(mutex_);
        // Makes a repeated call harmless, such as the destructor's after an explicit Stop.
        if (stopping_ && !acceptThread_.joinable()) return;
        stopping_ = true;
        // Unblocks accept and every blocked read; the descriptors are closed by their owners.
        ::shutdown(listenFd_, SHUT_RDWR);
        for (const auto& [connection, thread] : connections_) {
            if (connection->open) ::shutdown(connection->fd, SHUT_RDWR);
        }
    }
    // Ends the pauses in SleepFor, which shutting down sockets does not interrupt.
    stopped_.notify_all();
    // Once the accept thread has ended no connection can be added, so the swap below takes the
    // final list.
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& [connection, thread] : connections) thread.join();
    std::lock_guard lock(mutex_);
    // Closed only after the accept thread is gone, so its descriptor number cannot be reused while
    // accept still uses it.
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void TestNode::AddFile(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    // Replaces the pointer, not the bytes: a request that already holds the old file goes on
    // sending it unchanged.
    files_[path] = std::make_shared<const std::string>(std::move(bytes));
}

void TestNode::ServeFolder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
}

void TestNode::SetFaultPlan(const FaultPlan& plan) {
    std::lock_guard lock(mutex_);
    plan_ = plan;
    // Each new plan starts its count of failures afresh, even when it equals the old one.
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
    // The next request for a path counts as attempt 1 again. connectionCount_ is not reset.
    attempts_.clear();
}

int TestNode::Connections() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}

bool TestNode::SleepFor(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    // True when the whole duration passed, false when the node is stopping. The predicate also
    // catches a stop that came before the wait and any spurious wakeup.
    return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void TestNode::AcceptLoop() {
    while (true) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Saved at once, because the locking and joining below may change errno before it is
        // checked.
        const int acceptError = errno;
        std::vector<std::thread> finished;
        std::unique_lock lock(mutex_);
        // Threads of closed connections are done or about to be: join them outside the lock.
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Finished threads are collected only when accept returns; those left over are joined
            // by Stop.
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
        // Checked after the lock was taken again, since Stop may have run during the joins. A
        // connection accepted in that time is closed unserved.
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (acceptError == EINTR || acceptError == ECONNABORTED) continue;
            return;
        }
        // Refused connections count too, so the ids of served ones may have gaps.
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

// Takes everything the request depends on under one lock, so a setter running at the same time
// cannot leave it with a mix of old and new settings.
TestNode::RequestState TestNode::Register(RecordedRequest& record, const std::string& body,
                                          bool post) {
    RequestState state;
    std::lock_guard lock(mutex_);
    record.attempt = ++attempts_[record.path];
    state.plan = plan_;
    // The count is shared by all paths. With failFirst 2 and failStatus 503, the next two requests
    // get 503 whatever they ask for, and later ones get the plan's general status.
    if (failuresLeft_ > 0) {
        --failuresLeft_;
        state.faultStatus = plan_.failStatus;
    } else {
        state.faultStatus = plan_.status;
    }
    state.forwarding = forwarding_;
    if (auto it = files_.find(record.path); it != files_.end()) state.file = it->second;
    state.folder = folder_;
    state.postStatus = postStatus_;
    state.postBody = postBody_;
    if (post) postBodies_.push_back(body);
    // Taken before push_back, so it is the position of the new record. The list holds a copy,
    // whose final status must be set through SetStatus.
    state.index = requests_.size();
    requests_.push_back(record);
    return state;
}

std::shared_ptr<const std::string> TestNode::FileAt(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second;
}

void TestNode::SetStatus(std::size_t index, int status) {
    std::lock_guard lock(mutex_);
    // ClearRequests may have shortened the list since the request was registered.
    if (index < requests_.size()) requests_[index].status = status;
}

Answer TestNode::Resolve(const Route& route, const RequestState& state) const {
    Answer answer;
    switch (route.kind) {
        case Route::Kind::Fault:
            answer.status = route.status;
            answer.plainBody = "fault\n";
            answer.contentType = "text/plain";
            break;
        case Route::Kind::Forward:
            // Not reached from Serve, which hands this kind to Forward.
            break;
        case Route::Kind::Post:
            answer.status = state.postStatus;
            answer.plainBody = state.postBody;
            answer.contentType = "text/plain";
            break;
        case Route::Kind::Redirect:
            // "/redirect/2/a" leads to "/redirect/1/a", then to "/redirect/0/a", which serves the
            // file added at "/a".
            if (route.status > 0) {
                answer.status = 302;
                answer.headers =
                    "Location: /redirect/" + std::to_string(route.status - 1) + route.path + "\r\n";
            } else {
                answer.file = FileAt(route.path);
                // Falls back to a file added under the full "/redirect/..." path, which Register
                // looked up. The served folder is not searched here.
                if (!answer.file) answer.file = state.file;
                answer.status = answer.file ? 200 : 404;
            }
            break;
        case Route::Kind::File:
            // A planned redirect comes before any file, even one added at this path.
            if (!state.plan.redirectTo.empty()) {
                answer.status = 302;
                answer.headers = state.plan.redirectPreamble + "Location: " +
                                 state.plan.redirectTo + route.path + "\r\n";
                if (!state.plan.redirectBody.empty()) {
                    answer.plainBody = state.plan.redirectBody;
                    answer.contentType = "text/html";
                }
                break;
            }
            answer.file = state.file;
            // An added file hides one of the same path in the folder, which is read anew for each
            // request.
            if (!answer.file) answer.file = ReadFromFolder(state.folder, route.path);
            answer.status = answer.file ? 200 : 404;
            break;
    }
    return answer;
}

void TestNode::Serve(std::shared_ptr<Connection> connection) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code assignError;
    // On success the socket owns the descriptor and closes it; on failure it is still ours, hence
    // the two ways of closing at the end.
    socket.assign(asio::ip::tcp::v4(), connection->fd, assignError);
    // Lives across requests, because a read may already take in the start of the next one.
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

        RecordedRequest record = Record(req, connection->id);
        // Registered before any delay, so Requests shows a request that is still waiting for its
        // answer. Its status is filled in later.
        const RequestState state = Register(record, req.body(), req.method() == http::verb::post);
        if (state.plan.headerDelay.count() > 0 && !SleepFor(state.plan.headerDelay)) break;

        const Route route = RouteRequest(record, state.faultStatus, state.forwarding);
        Answer answer =
            route.kind == Route::Kind::Forward ? Forward(route, req) : Resolve(route, state);
        ApplyRange(answer, record.range, state.plan.ignoreRange);
        answer.headers += state.plan.extraHeaders;
        const std::string body = ResponseBody(answer, state.plan);
        // Without a Content-Length only the closing of the connection marks the end of the body.
        if (state.plan.noContentLength) keepOpen = false;
        const std::string head =
            ResponseHead(answer, body.size(), !state.plan.noContentLength, keepOpen);
        // Set before anything is sent, so a test that has received the response finds its status
        // recorded.
        SetStatus(state.index, answer.status);
        if (!SendAll(fd, head.data(), head.size())) break;
        // A HEAD gets the same head as a GET, length included, but no body. keepOpen still decides
        // whether the loop goes on.
        if (req.method() == http::verb::head) continue;
        if (!SendBody(fd, body, state.plan)) break;
    }

    // Marking and closing under one lock keeps Stop from shutting down a descriptor number that
    // has since been reused.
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
