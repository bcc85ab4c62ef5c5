#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qrn/http/BoundedDataWriter.h"
#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/StringstreamWriter.h"
#include "qrn/http/Url.h"
#include "qrn/testing/Files.h"
#include "qrn/testing/Ports.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

#include "CurlRequest.h"
#include "HttpTestSupport.h"

namespace qrn::http {
namespace {

using qrn::testing::FaultPlan;
using qrn::testing::FreePort;
using qrn::testing::Pattern;
using qrn::testing::TestNode;
using testing::FailingWriter;
using testing::RecordingWriter;

constexpr std::size_t kFileSize = 100000;

class RequestTest : public ::testing::Test {
protected:
    RequestTest() : factory_(proxies_) { node_.AddFile("/file", Pattern(kFileSize)); }

    Status Fetch(const Params& params) { return factory_.Create(params)->GetResponse(); }

    DirectProxyFactory proxies_;
    CurlRequestFactory factory_;
    TestNode node_;
    std::stringstream body_;
    StringstreamWriter writer_{body_};
};

TEST_F(RequestTest, GetsWholeFileWithDiagnostics) {
    const Status status = Fetch(Params(node_.Url("/file"), writer_));
    EXPECT_EQ(status.state, State::Succeeded);
    EXPECT_EQ(status.httpResponseCode, 200);
    EXPECT_EQ(status.bytesWritten, kFileSize);
    EXPECT_EQ(body_.str(), Pattern(kFileSize));
    EXPECT_EQ(status.ip, "127.0.0.1");
    EXPECT_TRUE(status.errorSummary.empty());
    EXPECT_TRUE(status.proxyUrl.empty());
    // Default limits (5 s connect, no total limit) cap every time at 5 s.
    for (std::uint64_t ms : {status.resolveTimeMs, status.connectTimeMs, status.firstByteTimeMs,
                             status.requestTimeMs}) {
        EXPECT_LE(ms, 5000u);
    }
    EXPECT_LE(status.connectTimeMs, status.requestTimeMs);

    const auto requests = node_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Veltrane Ferrovane TransferService 1.3.5.4");
}

TEST_F(RequestTest, RangeHeaderTexts) {
    struct Case {
        std::uint64_t start, end;
        std::string header;
        std::uint64_t first, last;  // expected body, inclusive
    };
    const std::uint64_t all = Params::kNoRangeEnd;
    const std::vector<Case> cases = {
        {0, all, "", 0, kFileSize - 1},
        {100, all, "bytes=100-", 100, kFileSize - 1},
        {0, 9, "bytes=0-9", 0, 9},
        {4096, 8191, "bytes=4096-8191", 4096, 8191},
        {kFileSize - 1, kFileSize - 1, "bytes=99999-99999", kFileSize - 1, kFileSize - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        node_.ClearRequests();
        std::stringstream body;
        StringstreamWriter writer(body);
        Params params(node_.Url("/file"), writer);
        params.rangeStart = c.start;
        params.rangeEnd = c.end;
        params.acceptEncoding = "gzip";
        const Status status = Fetch(params);
        EXPECT_EQ(status.state, State::Succeeded);
        EXPECT_EQ(status.httpResponseCode, c.header.empty() ? 200 : 206);
        EXPECT_EQ(body.str(), Pattern(kFileSize).substr(c.first, c.last - c.first + 1));
        const auto requests = node_.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].range, c.header);
        // Content encodings are asked for only without a range.
        EXPECT_EQ(requests[0].headers.count("accept-encoding"), c.header.empty() ? 1u : 0u);
    }
}

TEST_F(RequestTest, RangeBeyondTheFileIsAClientError) {
    Params params(node_.Url("/file"), writer_);
    params.rangeStart = kFileSize + 10;
    const Status status = Fetch(params);
    EXPECT_EQ(status.state, State::HttpClientError);
    EXPECT_EQ(status.httpResponseCode, 416);
    EXPECT_EQ(status.errorSummary, "libcurl error 22 (HTTP 416)");
    EXPECT_EQ(status.bytesWritten, 0u);
}

TEST_F(RequestTest, PostSendsBodyAndContentType) {
    struct Case {
        std::string body;
        std::string contentType;  // empty: the default
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"a=1&b=2", ""},
        {"{\"event\":1}", "application/json"},
        {std::string("with\0zero", 9), "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        node_.ClearRequests();
        Params params(node_.Url("/events"), writer_);
        params.method = Params::kPost;
        params.body = c.body;
        if (!c.contentType.empty()) params.contentType = c.contentType;
        EXPECT_EQ(Fetch(params).state, State::Succeeded);
        const auto requests = node_.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].headers.at("content-type"),
                  c.contentType.empty() ? "application/x-www-form-urlencoded" : c.contentType);
        EXPECT_EQ(node_.PostBodies(), std::vector<std::string>{c.body});
    }
}

TEST_F(RequestTest, GetSendsNoContentTypeAndNoBody) {
    Params params(node_.Url("/file"), writer_);
    params.body = "ignored";
    EXPECT_EQ(Fetch(params).state, State::Succeeded);
    const auto requests = node_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
    EXPECT_TRUE(node_.PostBodies().empty());
}

TEST_F(RequestTest, FailuresAreClassified) {
    struct Case {
        std::string name;
        std::string url;
        FaultPlan plan;
        State state;
        std::string summary;
    };
    FaultPlan notFound;
    notFound.status = 404;
    FaultPlan unavailable;
    unavailable.status = 503;
    FaultPlan dropped;
    dropped.dropAfterBytes = 1000;
    const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort()) + "/file";
    const std::vector<Case> cases = {
        {"404", node_.Url("/file"), notFound, State::HttpClientError,
         "libcurl error 22 (HTTP 404)"},
        {"missing file",
         node_.Url("/missing"),
         {},
         State::HttpClientError,
         "libcurl error 22 (HTTP 404)"},
        {"503", node_.Url("/file"), unavailable, State::HttpServerError,
         "libcurl error 22 (HTTP 503)"},
        {"refused", closed, {}, State::ConnectionFailed, "libcurl error 7 (HTTP 0)"},
        {"partial body", node_.Url("/file"), dropped, State::DataOutOfRange,
         "libcurl error 18 (HTTP 200)"},
        {"unsupported scheme",
         "gopherx://127.0.0.1/",
         {},
         State::BadRequest,
         "libcurl error 1 (HTTP 0)"},
        {"malformed", "http://[::1/", {}, State::BadRequest, "libcurl error 3 (HTTP 0)"},
        {"one redirect", node_.Url("/redirect/1/file"), {}, State::Succeeded, ""},
        {"two redirects",
         node_.Url("/redirect/2/file"),
         {},
         State::OtherFailure,
         "libcurl error 47 (HTTP 302)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node_.SetFaultPlan(c.plan);
        const Status status = Fetch(Params(c.url, writer_));
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.errorSummary, c.summary);
        if (c.state == State::Succeeded) {
            EXPECT_EQ(status.errorDetails, "");
        }
        if (c.state == State::HttpClientError || c.state == State::HttpServerError ||
            c.state == State::ConnectionFailed) {
            EXPECT_NE(status.errorDetails, "");
        }
    }
}

// A redirect is checked before it is followed: never to a URL with user information, and with
// a list of origins only to one of them. A refused redirect reaches nothing.
TEST_F(RequestTest, RedirectsAreCheckedBeforeTheyAreFollowed) {
    TestNode other;
    other.AddFile("/file", Pattern(kFileSize));
    const std::string here = Origin("http", "127.0.0.1", node_.Port());
    const std::string there = Origin("http", "127.0.0.1", other.Port());
    const std::string from = "127.0.0.1:" + std::to_string(node_.Port()) +
                             " redirected a request to " + there + "/file, which is refused: ";
    struct Case {
        const char* name;
        std::string path;
        // Where the node sends every request for a file; empty: it serves it.
        std::string redirectTo;
        std::vector<std::string> origins;  // empty: any origin
        State state;
        std::string cause;
        int requestsThere;
    };
    const std::vector<Case> cases = {
        {"another origin, any allowed", "/file", there, {}, State::Succeeded, "", 1},
        {"another origin, not in the list", "/file", there, {here}, State::RedirectRefused,
         from + "with a trusted publisher key a request may only be redirected to the content "
                "nodes of the list",
         0},
        {"another origin in the list", "/file", there, {here, there}, State::Succeeded, "", 1},
        {"user information", "/file", "http://admin:hunter2@127.0.0.1:" +
         std::to_string(other.Port()), {}, State::RedirectRefused,
         from + "the address carries user information, and a redirect never takes credentials "
                "anywhere",
         0},
        {"within the origin", "/redirect/1/file", "", {here}, State::Succeeded, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultPlan plan;
        plan.redirectTo = c.redirectTo;
        node_.SetFaultPlan(plan);
        other.ClearRequests();
        body_.str("");
        Params params(node_.Url(c.path), writer_);
        if (!c.origins.empty()) {
            auto origins = std::make_shared<std::vector<std::string>>(c.origins);
            std::sort(origins->begin(), origins->end());
            params.redirectOrigins = origins;
        }
        const Status status = Fetch(params);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.errorCause, c.cause);
        EXPECT_EQ(body_.str().size(), c.state == State::Succeeded ? kFileSize : 0u);
        const auto requests = other.Requests();
        EXPECT_EQ(static_cast<int>(requests.size()), c.requestsThere);
        for (const auto& request : requests) EXPECT_EQ(request.headers.count("authorization"), 0u);
    }
}

// Found by the http_answer fuzz target: a header line that begins with "HTTP/" was taken for
// a new status line, so the Location after it went unchecked while libcurl followed it.
TEST_F(RequestTest, AHeaderLikeAStatusLineLetsNoRedirectThrough) {
    TestNode other;
    other.AddFile("/file", Pattern(kFileSize));
    FaultPlan plan;
    plan.redirectTo = Origin("http", "127.0.0.1", other.Port());
    plan.redirectPreamble = "HTTP/1.1 location: /..?x\r\n";
    node_.SetFaultPlan(plan);
    Params params(node_.Url("/file"), writer_);
    params.redirectOrigins = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{Origin("http", "127.0.0.1", node_.Port())});
    const Status status = Fetch(params);
    EXPECT_EQ(status.state, State::RedirectRefused);
    EXPECT_TRUE(other.Requests().empty());
}

TEST_F(RequestTest, ConnectionResetBeforeAResponse) {
    FaultPlan reset;
    reset.refuseConnections = true;
    node_.SetFaultPlan(reset);
    const Status status = Fetch(Params(node_.Url("/file"), writer_));
    // Connect failure (7), empty reply (52) or a send or receive failure (55, 56), by when
    // the reset arrives; never an answer.
    EXPECT_TRUE(status.state == State::ConnectionFailed || status.state == State::OtherFailure ||
                status.state == State::ConnectionBroken)
        << status.errorSummary;
    EXPECT_EQ(status.httpResponseCode, 0);
    EXPECT_EQ(status.bytesWritten, 0u);
    EXPECT_GE(node_.Connections(), 1);
}

// Accepts connections on 127.0.0.1 and reads what the client sends first (a TLS client's hello);
// then resets the connection (a handshake the network cuts short) or, with `answer`, sends that
// text and closes in order (a peer that does not speak TLS).
class HelloServer {
public:
    explicit HelloServer(std::string answer = "") : answer_(std::move(answer)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listen_, 8) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listen_, nullptr, nullptr);
                if (fd < 0) return;
                char hello[4096];
                (void)read(fd, hello, sizeof(hello));
                if (answer_.empty()) {
                    const linger reset{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                } else {
                    (void)write(fd, answer_.data(), answer_.size());
                    shutdown(fd, SHUT_WR);
                    // Until the client has given up, so that nothing it sends meets a reset.
                    while (read(fd, hello, sizeof(hello)) > 0) {
                    }
                }
                close(fd);
            }
        });
    }
    ~HelloServer() {
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/file"; }

private:
    const std::string answer_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A failed handshake is a TLS failure either way; only one that the network cut short may be
// tried again, one the peer answered (here in plain http) is final.
TEST_F(RequestTest, AFailedHandshakeIsFinalUnlessTheNetworkCutItShort) {
    HelloServer resetting;
    HelloServer plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    struct Case {
        const char* name;
        std::string url;
        bool cutShort;
    };
    const std::vector<Case> cases = {
        {"reset during the handshake", resetting.Url(), true},
        {"answered in plain http", plain.Url(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status status = Fetch(Params(c.url, writer_));
        EXPECT_EQ(status.state, State::TlsFailure) << status.errorSummary;
        EXPECT_EQ(status.errorSummary.rfind("libcurl error 35 ", 0), 0u) << status.errorSummary;
        EXPECT_EQ(status.handshakeCutShort, c.cutShort) << status.errorDetails;
        EXPECT_EQ(IsFinalTlsFailure(status), !c.cutShort);
    }
}

TEST_F(RequestTest, FirstFailuresThenRecovery) {
    FaultPlan plan;
    plan.failFirst = 2;
    node_.SetFaultPlan(plan);
    auto request = factory_.Create(Params(node_.Url("/file"), writer_));
    EXPECT_EQ(request->GetResponse().state, State::HttpServerError);
    ASSERT_TRUE(request->Reset(Params(node_.Url("/file"), writer_), nullptr));
    EXPECT_EQ(request->GetResponse().state, State::HttpServerError);
    body_.str("");
    ASSERT_TRUE(request->Reset(Params(node_.Url("/file"), writer_), nullptr));
    EXPECT_EQ(request->GetResponse().state, State::Succeeded);
    EXPECT_EQ(body_.str(), Pattern(kFileSize));
    const auto requests = node_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].attempt, 3);
    // libcurl drops a connection after an error answer, but a reset request keeps a good one.
    EXPECT_EQ(node_.Connections(), 3);
    ASSERT_TRUE(request->Reset(Params(node_.Url("/file"), writer_), nullptr));
    EXPECT_EQ(request->GetResponse().state, State::Succeeded);
    EXPECT_EQ(node_.Connections(), 3);
}

TEST_F(RequestTest, TimeLimits) {
    struct Case {
        std::string name;
        FaultPlan plan;
        std::int64_t timeout, lowSpeedLimit, lowSpeedTime;
    };
    FaultPlan slowHeaders;
    slowHeaders.headerDelay = std::chrono::seconds(30);
    FaultPlan trickle;
    trickle.trickleBytesPerSecond = 200;
    const std::vector<Case> cases = {
        {"whole request", slowHeaders, 1, 0, 0},
        {"low speed", trickle, 0, 100000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node_.SetFaultPlan(c.plan);
        Params params(node_.Url("/file"), writer_);
        params.timeout = c.timeout;
        params.lowSpeedLimit = c.lowSpeedLimit;
        params.lowSpeedTime = c.lowSpeedTime;
        const Status status = Fetch(params);
        EXPECT_EQ(status.state, State::TimedOut);
        EXPECT_EQ(status.errorSummary.rfind("libcurl error 28 (HTTP ", 0), 0u);
        EXPECT_LT(status.bytesWritten, kFileSize);
    }
}

TEST_F(RequestTest, LowSpeedLimitNeedsBothValues) {
    FaultPlan trickle;
    trickle.trickleBytesPerSecond = 40000;
    node_.SetFaultPlan(trickle);
    Params params(node_.Url("/file"), writer_);
    params.rangeEnd = 39999;
    params.lowSpeedLimit = 1000000;  // no time: not in force
    EXPECT_EQ(Fetch(params).state, State::Succeeded);
}

TEST_F(RequestTest, AbortBeforeStartSendsNothing) {
    auto request = factory_.Create(Params(node_.Url("/file"), writer_));
    request->Abort();
    EXPECT_EQ(request->GetStatus().state, State::Aborted);
    const Status status = request->GetResponse();
    EXPECT_EQ(status.state, State::Aborted);
    EXPECT_EQ(status.bytesWritten, 0u);
    EXPECT_TRUE(node_.Requests().empty());
    EXPECT_EQ(node_.Connections(), 0);
}

TEST_F(RequestTest, AbortDuringTransferAndResetAfterwards) {
    FaultPlan trickle;
    trickle.trickleBytesPerSecond = 2000;
    node_.SetFaultPlan(trickle);
    RecordingWriter writer;
    auto request = factory_.Create(Params(node_.Url("/file"), writer));
    Status result;
    std::thread transfer([&] { result = request->GetResponse(); });
    writer.WaitForBytes();
    EXPECT_EQ(request->GetStatus().state, State::Running);
    // A running request refuses new parameters.
    EXPECT_FALSE(request->Reset(Params(node_.Url("/other"), writer_), nullptr));
    request->Abort();
    transfer.join();
    EXPECT_EQ(result.state, State::Aborted);
    EXPECT_GT(result.bytesWritten, 0u);
    EXPECT_LT(result.bytesWritten, kFileSize);
    EXPECT_EQ(result.bytesWritten, writer.Body().size());

    node_.SetFaultPlan({});
    ASSERT_TRUE(request->Reset(Params(node_.Url("/file"), writer_), nullptr));
    EXPECT_EQ(request->GetStatus().state, State::NotStarted);
    EXPECT_EQ(request->GetResponse().state, State::Succeeded);
    EXPECT_EQ(body_.str(), Pattern(kFileSize));
}

TEST_F(RequestTest, SecondGetResponseReturnsFirstStatus) {
    auto request = factory_.Create(Params(node_.Url("/file"), writer_));
    const Status first = request->GetResponse();
    const Status second = request->GetResponse();
    EXPECT_EQ(second.state, State::Succeeded);
    EXPECT_EQ(second.bytesWritten, first.bytesWritten);
    EXPECT_EQ(node_.Requests().size(), 1u);
}

TEST_F(RequestTest, WriterFailuresDecideTheState) {
    struct Case {
        std::string name;
        State writerState;
        std::size_t accept;
        std::string writerSummary;
        State expected;
    };
    const std::vector<Case> cases = {
        {"short count", State::WriteFailed, 10, "", State::WriteFailed},
        {"write failed", State::WriteFailed, 0, "disk full", State::WriteFailed},
        {"out of range", State::DataOutOfRange, 0, "", State::DataOutOfRange},
        {"out of memory", State::OutOfMemory, 0, "", State::OutOfMemory},
        {"other writer state", State::HttpServerError, 0, "", State::WriteFailed},
    };
    for (const Case& c : cases) {
        // A ranged body is handed over gathered: its writer's failure counts the same.
        for (const bool ranged : {false, true}) {
            SCOPED_TRACE(c.name + (ranged ? ", ranged" : ""));
            FailingWriter writer(c.writerState, c.accept);
            writer.summary = c.writerSummary;
            Params params(node_.Url("/file"), writer);
            if (ranged) {
                params.rangeStart = 0;
                params.rangeEnd = kFileSize - 1;
            }
            const Status status = Fetch(params);
            EXPECT_EQ(status.state, c.expected);
            EXPECT_EQ(status.bytesWritten, c.accept);
            // libcurl's own write error does not overwrite the writer's account.
            EXPECT_EQ(status.errorSummary, c.writerSummary);
            EXPECT_EQ(status.errorDetails, "");
        }
    }
}

// The body of a ranged request reaches its writer in larger writes than libcurl's pieces;
// every byte that arrived still reaches it once and in order, also when the connection breaks
// before the end.
TEST_F(RequestTest, RangedBodiesReachTheWriterWhole) {
    constexpr std::uint64_t kLarge = 3 * 1024 * 1024 + 12345;
    node_.AddFile("/large", Pattern(kLarge));
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t size;
        std::uint64_t start;
        std::uint64_t end;
        std::optional<std::uint64_t> dropAfter;
    };
    const std::vector<Case> cases = {
        {"large", "/large", kLarge, 0, kLarge - 1, std::nullopt},
        {"large, inside the file", "/large", kLarge, 1001, kLarge - 2002, std::nullopt},
        {"small", "/file", kFileSize, 10, kFileSize - 1, std::nullopt},
        {"large, connection broken", "/large", kLarge, 0, kLarge - 1, 2 * 1024 * 1024 + 7},
        {"small, connection broken", "/file", kFileSize, 0, kFileSize - 1, 50001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultPlan plan;
        plan.dropAfterBytes = c.dropAfter;
        node_.SetFaultPlan(plan);
        RecordingWriter writer;
        Params params(node_.Url(c.path), writer);
        params.rangeStart = c.start;
        params.rangeEnd = c.end;
        const Status status = Fetch(params);
        const std::uint64_t expected = c.dropAfter ? *c.dropAfter : c.end - c.start + 1;
        EXPECT_EQ(status.state == State::Succeeded, !c.dropAfter) << status.errorSummary;
        EXPECT_EQ(status.bytesWritten, expected);
        EXPECT_TRUE(writer.Body() == Pattern(c.size).substr(c.start, expected));
    }
}

// A slow body is handed on as it arrives, not once enough of it has gathered.
TEST_F(RequestTest, ASlowRangedBodyReachesTheWriterAsItArrives) {
    FaultPlan trickle;
    trickle.trickleBytesPerSecond = 2000;
    node_.SetFaultPlan(trickle);
    RecordingWriter writer;
    Params params(node_.Url("/file"), writer);
    params.rangeStart = 0;
    params.rangeEnd = kFileSize - 1;
    auto request = factory_.Create(params);
    Status result;
    std::thread transfer([&] { result = request->GetResponse(); });
    writer.WaitForBytes();
    request->Abort();
    transfer.join();
    EXPECT_EQ(result.state, State::Aborted);
    EXPECT_GT(result.bytesWritten, 0u);
    // A second's worth or so; a writer fed only from a full buffer sees 64 KiB first.
    EXPECT_LT(result.bytesWritten, 32u * 1024);
    EXPECT_EQ(result.bytesWritten, writer.Body().size());
}

TEST_F(RequestTest, ShortCountWithoutAFailureStateIsLibcurlsWriteError) {
    FailingWriter writer(State::Succeeded, 10);
    const Status status = Fetch(Params(node_.Url("/file"), writer));
    EXPECT_EQ(status.state, State::WriteFailed);
    EXPECT_EQ(status.bytesWritten, 10u);
    EXPECT_EQ(status.errorSummary, "libcurl error 23 (HTTP 200)");
    EXPECT_NE(status.errorDetails, "");
}

TEST_F(RequestTest, StringstreamWriterReportsAFailedStream) {
    std::stringstream stream;
    StringstreamWriter writer(stream);
    EXPECT_EQ(writer.Write("abc", 0).state, State::Succeeded);
    const Status ok = writer.Write("abc", 3);
    EXPECT_EQ(ok.state, State::Succeeded);
    EXPECT_EQ(ok.bytesWritten, 3u);
    stream.setstate(std::ios::badbit);
    const Status failed = writer.Write("abc", 3);
    EXPECT_EQ(failed.state, State::WriteFailed);
    EXPECT_EQ(failed.bytesWritten, 0u);

    std::stringstream broken;
    broken.setstate(std::ios::failbit);
    StringstreamWriter brokenWriter(broken);
    EXPECT_EQ(Fetch(Params(node_.Url("/file"), brokenWriter)).state, State::WriteFailed);
}

TEST_F(RequestTest, BoundedDataWriterStaysInsideItsWindow) {
    // A window exactly as large as the range: every byte lands at its offset.
    auto exact = std::make_shared<testing::StringData>(1000, 5999);
    BoundedDataWriter exactWriter(exact);
    Params params(node_.Url("/file"), exactWriter);
    params.rangeStart = 1000;
    params.rangeEnd = 5999;
    const Status ok = Fetch(params);
    EXPECT_EQ(ok.state, State::Succeeded);
    EXPECT_EQ(ok.bytesWritten, 5000u);
    EXPECT_EQ(exact->Bytes(), Pattern(kFileSize).substr(1000, 5000));

    // A body longer than the window: the bytes beyond it are refused.
    auto small = std::make_shared<testing::StringData>(0, 99);
    BoundedDataWriter smallWriter(small);
    const Status tooLong = Fetch(Params(node_.Url("/file"), smallWriter));
    EXPECT_EQ(tooLong.state, State::DataOutOfRange);
    EXPECT_EQ(tooLong.errorDetails, "");

    EXPECT_EQ(smallWriter.Write("x", 0).state, State::Succeeded);
}

// Reading stops at the request's body limit, whether the length was declared up front or is
// only told by the bytes: the writer never sees more than the limit.
TEST_F(RequestTest, BodyLimitStopsReadingAtTheLimit) {
    constexpr std::size_t kHuge = 8 * 1024 * 1024;
    node_.AddFile("/huge", Pattern(kHuge));
    struct Case {
        const char* name;
        std::string path;
        bool declared;
        std::uint64_t limit;
        State state;
    };
    const std::vector<Case> cases = {
        {"declared, over", "/huge", true, 64 * 1024, State::DataOutOfRange},
        {"undeclared, over", "/huge", false, 64 * 1024, State::DataOutOfRange},
        {"undeclared, exactly the limit", "/file", false, kFileSize, State::Succeeded},
        {"declared, exactly the limit", "/file", true, kFileSize, State::Succeeded},
        {"declared, one byte over", "/file", true, kFileSize - 1, State::DataOutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultPlan plan;
        plan.noContentLength = !c.declared;
        node_.SetFaultPlan(plan);
        RecordingWriter writer;
        Params params(node_.Url(c.path), writer);
        params.maxBodySize = c.limit;
        const Status status = Fetch(params);
        EXPECT_EQ(status.state, c.state);
        EXPECT_LE(writer.Body().size(), c.limit);
        EXPECT_EQ(status.bytesWritten, writer.Body().size());
        if (c.state == State::Succeeded) {
            EXPECT_EQ(writer.Body(), Pattern(kFileSize));
        } else {
            EXPECT_EQ(status.errorSummary, BodyTooLargeSummary(c.limit));
        }
    }
}

// What bounds an answer is the answer that is used: headers beyond kMaxHeaderBytes end the
// request as an answer too large (never as a lack of memory), and a redirect's own page does
// not count against the body limit.
TEST_F(RequestTest, AnAnswerIsBoundedByWhatIsUsedOfIt) {
    TestNode target;
    target.AddFile("/file", "abc");
    struct Case {
        const char* name;
        FaultPlan plan;
        State state;
        std::string summary;
    };
    FaultPlan line;
    line.extraHeaders = "X-Pad: " + std::string(1024 * 1024, 'a') + "\r\n";
    FaultPlan many;
    for (int i = 0; i < 30; ++i) {
        many.extraHeaders += "X-Pad-" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
    }
    FaultPlan page;
    page.redirectTo = target.Url("");
    page.redirectBody = std::string(150, 'p');
    const std::vector<Case> cases = {
        {"one header line of 1 MiB", line, State::DataOutOfRange, HeadersTooLargeSummary()},
        {"120 KB of header lines", many, State::DataOutOfRange, HeadersTooLargeSummary()},
        {"a redirect with a page longer than the file", page, State::Succeeded, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node_.SetFaultPlan(c.plan);
        RecordingWriter writer;
        Params params(node_.Url("/file"), writer);
        params.rangeStart = 0;
        params.rangeEnd = 2;
        params.maxBodySize = 3;
        const Status status = Fetch(params);
        EXPECT_EQ(status.state, c.state) << status.errorSummary;
        EXPECT_EQ(status.errorSummary, c.summary);
        if (c.state == State::Succeeded) EXPECT_EQ(writer.Body(), "abc");
    }
}

// A chunk request answered with more than its range (the whole file with 200, or extra bytes
// after it) costs no more than the range: the window stops the body at its end.
TEST_F(RequestTest, ARangeAnsweredWithMoreCostsNoMoreThanTheRange) {
    struct Case {
        const char* name;
        FaultPlan plan;
    };
    FaultPlan whole;
    whole.ignoreRange = true;
    FaultPlan extra;
    extra.extraBodyBytes = 50000;
    FaultPlan undeclared = whole;
    undeclared.noContentLength = true;
    for (const auto& c : std::vector<Case>{{"200 with the whole file", whole},
                                           {"extra bytes after the range", extra},
                                           {"whole file, no length", undeclared}}) {
        SCOPED_TRACE(c.name);
        node_.SetFaultPlan(c.plan);
        auto window = std::make_shared<testing::StringData>(1000, 1999);
        BoundedDataWriter writer(window);
        Params params(node_.Url("/file"), writer);
        params.rangeStart = 1000;
        params.rangeEnd = 1999;
        params.maxBodySize = 1000;
        const Status status = Fetch(params);
        EXPECT_EQ(status.state, State::DataOutOfRange);
        EXPECT_LE(status.bytesWritten, 1000u);
    }
}

// The sockets of this process connected to one of `ports` on 127.0.0.1: a client's side of its
// connections, not the servers' (whose peer is the client's port).
std::vector<int> ClientSockets(const std::set<std::uint16_t>& ports) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (peer.sin_family == AF_INET && ports.count(ntohs(peer.sin_port)) != 0) {
            found.push_back(fd);
        }
    }
    return found;
}

// A request's connections are its own: a program started meanwhile (a proxy script's
// evaluator, the application the updater launches) does not inherit them, and they close with
// the request. Its kept connections serve the next requests.
TEST_F(RequestTest, ConnectionsAreNotInheritedAndCloseWithTheirRequest) {
    TestNode other;
    other.AddFile("/file", Pattern(kFileSize));
    const std::set<std::uint16_t> ports{node_.Port(), other.Port()};
    auto request = factory_.Create(Params(node_.Url("/file"), writer_));
    EXPECT_EQ(request->GetResponse().state, State::Succeeded);
    for (const std::string& url : {other.Url("/file"), node_.Url("/file"), other.Url("/file")}) {
        ASSERT_TRUE(request->Reset(Params(url, writer_), nullptr));
        EXPECT_EQ(request->GetResponse().state, State::Succeeded);
    }
    EXPECT_EQ(node_.Requests().size() + other.Requests().size(), 4u);
    EXPECT_EQ(node_.Connections() + other.Connections(), 2u);

    const std::vector<int> open = ClientSockets(ports);
    EXPECT_EQ(open.size(), 2u);
    for (const int fd : open) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
    }
    request.reset();
    EXPECT_TRUE(ClientSockets(ports).empty());
}

TEST(StateTest, CurlCodesMapToStates) {
    struct Case {
        int code;
        std::int64_t http;
        State state;
    };
    const std::vector<Case> cases = {
        {0, 200, State::Succeeded},        {1, 0, State::BadRequest},
        {3, 0, State::BadRequest},         {4, 0, State::BadRequest},
        {5, 0, State::NameNotResolved},    {6, 0, State::NameNotResolved},
        {7, 0, State::ConnectionFailed},   {22, 404, State::HttpClientError},
        {22, 499, State::HttpClientError}, {22, 500, State::HttpServerError},
        {9, 0, State::HttpClientError},    {78, 550, State::HttpServerError},
        {55, 0, State::ConnectionBroken},  {56, 200, State::ConnectionBroken},
        {23, 200, State::WriteFailed},     {18, 200, State::DataOutOfRange},
        {33, 0, State::DataOutOfRange},    {28, 0, State::TimedOut},
        {27, 0, State::OutOfMemory},       {35, 0, State::TlsFailure},
        {60, 0, State::TlsFailure},        {83, 0, State::TlsFailure},
        {2, 0, State::OtherFailure},       {47, 302, State::OtherFailure},
        {52, 0, State::OtherFailure},      {84, 0, State::OtherFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(StateFromCurlCode(c.code, c.http), c.state);
    }
    std::ostringstream text;
    text << State::TlsFailure;
    EXPECT_EQ(text.str(), "15");
}

TEST(TimeRuleTest, TimesAreCappedByTheLimits) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
    struct Case {
        double seconds;
        std::int64_t connect, timeout;
        std::uint64_t ms;
    };
    const std::vector<Case> cases = {
        {1.5, 5, 0, 1500},
        {0, 5, 0, 0},
        {-3, 5, 0, 0},
        {60, 5, 0, 5000},     // defaults cap at 5 s
        {100, 5, 30, 35000},  // max + min
        {100, 30, 5, 35000},
        {100, -5, 3, 3000},         // a negative minimum adds nothing
        {1e30, -1, -1, 604800000},  // both negative: seven days
        {1e30, kMax64, kMax64, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " " + std::to_string(c.connect) + " " +
                     std::to_string(c.timeout));
        EXPECT_EQ(CurlRequest::GetTime(c.seconds, c.connect, c.timeout), c.ms);
    }
}

TEST(ParamsTest, Defaults) {
    std::stringstream stream;
    StringstreamWriter writer(stream);
    const Params params("http://127.0.0.1/", writer);
    EXPECT_EQ(params.method, Params::kGet);
    EXPECT_EQ(params.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(params.rangeStart, 0u);
    EXPECT_EQ(params.rangeEnd, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(params.connectTimeout, 5);
    EXPECT_EQ(params.timeout, 0);
    EXPECT_EQ(params.userAgent, "Veltrane Ferrovane TransferService 1.3.5.4");
    EXPECT_EQ(UserAgent(), params.userAgent);
    EXPECT_TRUE(Curl);
}

}  // namespace
}  // namespace qrn::http
