#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qrn::testing {

struct Answer;
struct Route;

// Faults a node injects into its responses. Offsets are offsets of the served file.
struct FaultPlan {
    // Answer every request with this status and no file (0: serve normally).
    int status = 0;
    // Wait this long before the response headers.
    std::chrono::milliseconds headerDelay{0};
    // Send the body at this many bytes per second (0: at once).
    std::uint64_t trickleBytesPerSecond = 0;
    // Close the connection after this many body bytes of a response.
    std::optional<std::uint64_t> dropAfterBytes;
    // Invert the byte at this file offset whenever it is served.
    std::optional<std::uint64_t> flipByteAt;
    // Answer every range request of 8 bytes or more with forged bytes that keep the range's
    // CRC-32: the first byte inverted and the last four rewritten to make up for it, as a
    // hostile node would.
    bool forgeKeepingCrc = false;
    // Fail the first K requests (any path) with failStatus, then serve normally.
    int failFirst = 0;
    int failStatus = 503;
    // Close every accepted connection at once, without a response.
    bool refuseConnections = false;
    // Answer a range request with 200 and the whole file, as a server without ranges does.
    bool ignoreRange = false;
    // Send this many bytes more than the answer's range (file bytes after it, then 'x'),
    // counted in the Content-Length.
    std::uint64_t extraBodyBytes = 0;
    // Send no Content-Length and end the body by closing the connection, so that only the
    // bytes themselves tell the client how long it is.
    bool noContentLength = false;
    // Answer every request for a file with 302 to this text followed by the request's path
    // (empty: serve files), as a node that sends its clients elsewhere does.
    std::string redirectTo;
    // The body of those redirects (empty: none), as web servers send a short page with theirs.
    std::string redirectBody;
    // Header lines added to every answer, each ending in CRLF: a hostile node's oversized ones.
    std::string extraHeaders;
    // Header lines (each ending in CRLF) sent before a redirect's Location.
    std::string redirectPreamble;
};

// One request as the node saw it.
struct RecordedRequest {
    std::string method;
    // The request target as sent (an absolute URL when the node was used as a proxy).
    std::string target;
    // The path without the query.
    std::string path;
    // The Range header, empty when none.
    std::string range;
    // Every header, names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;
    // 1 for the first request of this path, 2 for the second, ...
    int attempt = 0;
    // Serial number of the connection that carried the request (from 1).
    int connection = 0;
    // The status answered (0 when the connection was closed without a response).
    int status = 0;
};

// An HTTP/1.1 server on 127.0.0.1 for tests and demos, with real range semantics (200, 206 with
// Content-Range, 416), keep-alive, HEAD, a fault plan, a POST sink and built-in redirects:
// "/redirect/N/path" redirects N times, then serves "/path". With forwarding enabled it is also
// a forwarding HTTP proxy for loopback origins. Every operation is thread-safe.
class TestNode {
public:
    // Listens on `port` (0: the kernel picks a free one) and starts serving on its own threads.
    explicit TestNode(std::uint16_t port = 0);
    // Stops and joins every thread.
    ~TestNode();
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    // Serves `bytes` at `path` (beginning with "/").
    void AddFile(const std::string& path, std::string bytes);
    // Serves the files below `folder` for paths not added with AddFile.
    void ServeFolder(const std::string& folder);
    void SetFaultPlan(const FaultPlan& plan);
    // Status and body of answers to POST requests (200 and empty by default).
    void SetPostResponse(int status, std::string body);
    // Answers absolute-form requests ("GET http://127.0.0.1:port/x") by forwarding them.
    void EnableForwarding(bool enable = true);

    std::uint16_t Port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string Url(const std::string& path = "/") const;
    std::vector<RecordedRequest> Requests() const;
    std::vector<std::string> PostBodies() const;
    void ClearRequests();
    // Connections accepted so far.
    int Connections() const;

    // Stops accepting, closes every connection and joins the threads; called by the destructor.
    void Stop();

private:
    struct Connection;
    struct RequestState;

    void AcceptLoop();
    // Reads and answers the requests of one connection until it closes.
    void Serve(std::shared_ptr<Connection> connection);
    // Counts the attempt, takes a planned failure, records the request and copies what
    // answering it needs.
    RequestState Register(RecordedRequest& record, const std::string& body, bool post);
    std::shared_ptr<const std::string> FileAt(const std::string& path) const;
    // The status answered to the request at `index` of requests_.
    void SetStatus(std::size_t index, int status);
    // Carries out every route but forwarding (which needs the request itself): reads files.
    Answer Resolve(const Route& route, const RequestState& state) const;
    // Sends the body at the plan's rate up to its drop; false when the connection must close.
    bool SendBody(int fd, const std::string& body, const FaultPlan& plan);
    // Waits unless stopping; false when the node stopped meanwhile.
    bool SleepFor(std::chrono::nanoseconds duration);

    std::uint16_t port_ = 0;
    int listenFd_ = -1;

    // Guards everything below.
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::string, std::shared_ptr<const std::string>> files_;
    std::string folder_;
    FaultPlan plan_;
    int failuresLeft_ = 0;
    int postStatus_ = 200;
    std::string postBody_;
    bool forwarding_ = false;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> postBodies_;
    std::map<std::string, int> attempts_;
    int connectionCount_ = 0;
    // Open connections and their serving threads; finished ones are joined as new ones come.
    std::vector<std::pair<std::shared_ptr<Connection>, std::thread>> connections_;

    std::thread acceptThread_;
};

}  // namespace qrn::testing
