/*
 * Runs a TestNode on loopback and checks its raw HTTP replies, then checks its routing and range
 * decisions as plain function calls. Get composes a request as text, Exchange sends it and
 * collects everything until the connection closes, and BodyOf cuts off the head, so the tests
 * compare exact bytes. Fixture tests share a 1000-byte file at /f, while the stop test builds its
 * own node because it ends that node midway. The node's request log and connection count show what
 * the replies alone cannot.
 */
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qrn/testing/NodeAnswer.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

namespace qrn::testing {
namespace {

// Sends `text` on one connection and reads until the node closes it.
std::string Exchange(std::uint16_t port, const std::string& text) {
    // The read loop ends only when the connection does, so the last request in `text` has to ask
    // for a close. A failed connect or short send returns an empty string, just like a connection
    // closed without a reply.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string reply;
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE could end
    // the whole test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
    }
    ::close(fd);
    return reply;
}

// `headers` is spliced in before the Connection line, so each header in it must bring its own
// \r\n.
std::string Get(const std::string& path, const std::string& headers = "",
                const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Connection: close\r\n\r\n";
}

// The body after the blank line.
std::string BodyOf(const std::string& reply) {
    // A reply with no blank line gives the same empty string as one with an empty body.
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class TestNodeTest : public ::testing::Test {
protected:
    TestNodeTest() : file_(http::testing::Pattern(1000)) { node_.AddFile("/f", file_); }
    std::string file_;
    TestNode node_;
};

TEST_F(TestNodeTest, RangeSemantics) {
    struct Case {
        std::string range;
        std::string statusLine;
        std::string contentRange;
        std::string body;
    };
    // Range ends are inclusive, so 10-19 is ten bytes. An end past the file is cut to 999, and -5
    // means the last five bytes, from 1000 - 5 = 995. A start of 1000 is one past the last byte,
    // hence 416. An empty contentRange skips the header check.
    const std::vector<Case> cases = {
        {"", "HTTP/1.1 200", "", file_},
        {"bytes=10-19", "HTTP/1.1 206", "Content-Range: bytes 10-19/1000", file_.substr(10, 10)},
        {"bytes=990-", "HTTP/1.1 206", "Content-Range: bytes 990-999/1000", file_.substr(990)},
        {"bytes=-5", "HTTP/1.1 206", "Content-Range: bytes 995-999/1000", file_.substr(995)},
        {"bytes=900-5000", "HTTP/1.1 206", "Content-Range: bytes 900-999/1000", file_.substr(900)},
        {"bytes=1000-", "HTTP/1.1 416", "Content-Range: bytes */1000", ""},
        {"bytes=0-1,5-6", "HTTP/1.1 200", "", file_},  // several ranges: the whole file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const std::string reply =
            Exchange(node_.Port(), Get("/f", c.range.empty() ? "" : "Range: " + c.range + "\r\n"));
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply.substr(0, 80);
        if (!c.contentRange.empty()) {
            EXPECT_NE(reply.find(c.contentRange + "\r\n"), std::string::npos);
        }
        EXPECT_EQ(BodyOf(reply), c.body);
    }
    // The exchanges ran one after another, so the log has the order of `cases`.
    const auto requests = node_.Requests();
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[1].range, "bytes=10-19");
    EXPECT_EQ(requests[1].attempt, 2);
    EXPECT_EQ(requests[5].status, 416);
}

TEST_F(TestNodeTest, HeadKeepAliveAndFolders) {
    TempDir dir;
    dir.Write("sub/g.txt", "folder file");
    node_.ServeFolder(dir.Path());
    const std::string head = Exchange(node_.Port(), Get("/f", "", "HEAD"));
    EXPECT_NE(head.find("Content-Length: 1000\r\n"), std::string::npos);
    EXPECT_EQ(BodyOf(head), "");
    // Two requests on one connection.
    const std::string both = Exchange(
        node_.Port(), "GET /sub/g.txt HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/sub/../sub/g.txt"));
    // The first request has no Connection header, so HTTP/1.1 keeps the connection open; the close
    // asked for by the second lets Exchange return. Both replies arrive in one string.
    EXPECT_NE(both.find("folder file"), std::string::npos);
    EXPECT_NE(both.find("HTTP/1.1 404"), std::string::npos);  // no way out of the folder
    const auto requests = node_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[2].connection);
    // HEAD used one connection and the pair shared the other.
    EXPECT_EQ(node_.Connections(), 2);
}

TEST_F(TestNodeTest, FaultPlans) {
    FaultPlan flip;
    // The offset counts from the start of the file, not of the body: byte 15 in range 10-19 is
    // body index 15 - 10 = 5.
    flip.flipByteAt = 15;
    node_.SetFaultPlan(flip);
    const std::string flipped = BodyOf(Exchange(node_.Port(), Get("/f", "Range: bytes=10-19\r\n")));
    ASSERT_EQ(flipped.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(flipped[i] != file_[10 + i], i == 5) << i;
    }

    FaultPlan drop;
    drop.dropAfterBytes = 100;
    node_.SetFaultPlan(drop);
    EXPECT_EQ(BodyOf(Exchange(node_.Port(), Get("/f"))), file_.substr(0, 100));

    FaultPlan failFirst;
    // /f was already requested twice above, yet the next request must fail, so the count begins
    // when the plan is set.
    failFirst.failFirst = 1;
    failFirst.failStatus = 500;
    node_.SetFaultPlan(failFirst);
    EXPECT_EQ(Exchange(node_.Port(), Get("/f")).rfind("HTTP/1.1 500", 0), 0u);
    EXPECT_EQ(Exchange(node_.Port(), Get("/f")).rfind("HTTP/1.1 200", 0), 0u);

    node_.SetFaultPlan({});
    // The number in the path counts down: 2 points to 1, and 0 serves the file. Exchange follows
    // no redirects, so each hop is seen by itself.
    const std::string redirect = Exchange(node_.Port(), Get("/redirect/2/f"));
    EXPECT_EQ(redirect.rfind("HTTP/1.1 302", 0), 0u);
    EXPECT_NE(redirect.find("Location: /redirect/1/f\r\n"), std::string::npos);
    EXPECT_EQ(BodyOf(Exchange(node_.Port(), Get("/redirect/0/f"))), file_);

    node_.SetPostResponse(201, "stored");
    const std::string post = Exchange(node_.Port(),
                                      "POST /events HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                      "Connection: close\r\n\r\nhello");
    EXPECT_EQ(post.rfind("HTTP/1.1 201", 0), 0u);
    EXPECT_EQ(BodyOf(post), "stored");
    EXPECT_EQ(node_.PostBodies(), std::vector<std::string>{"hello"});
}

TEST(TestNodeStopTest, StopEndsOpenConnectionsAndDelays) {
    auto node = std::make_unique<TestNode>();
    node->AddFile("/f", "x");
    FaultPlan slow;
    slow.headerDelay = std::chrono::hours(1);
    node->SetFaultPlan(slow);
    // A value no reply would have, so the final check proves that the client thread stored an
    // empty reply.
    std::string reply = "unset";
    // The loop after this waits until the request is logged, so Stop meets a request that is still
    // held by its delay.
    std::thread client([&] { reply = Exchange(node->Port(), Get("/f")); });
    while (node->Requests().empty()) std::this_thread::yield();
    node->Stop();  // must not wait for the delay
    client.join();
    EXPECT_EQ(reply, "");
    node.reset();
}

// The decisions alone, without a connection: which route a request takes, in the order the
// node tries them.
TEST(TestNodeRoutingTest, RouteOfEachRequest) {
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        int faultStatus;
        bool forwarding;
        Route::Kind kind;
        int status;
        std::string path;
    };
    // A nonzero fault status wins even over a redirect path with forwarding on. For a redirect,
    // `status` carries the hop number from the path, not an HTTP code, and a missing rest becomes
    // "/".
    const std::vector<Case> cases = {
        {"a file", "GET", "/a/b?q=1", 0, false, Route::Kind::File, 0, "/a/b"},
        {"a fault before all", "POST", "/redirect/1/x", 503, true, Route::Kind::Fault, 503, ""},
        {"forwarded", "GET", "http://127.0.0.1:81/p", 0, true, Route::Kind::Forward, 0, "/p"},
        {"absolute without forwarding", "GET", "http://h/p", 0, false, Route::Kind::File, 0,
         "http://h/p"},
        {"a post", "POST", "/sink", 0, false, Route::Kind::Post, 0, ""},
        {"a redirect", "GET", "/redirect/2/f", 0, false, Route::Kind::Redirect, 2, "/f"},
        {"the last redirect", "GET", "/redirect/0", 0, false, Route::Kind::Redirect, 0, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedRequest request;
        request.method = c.method;
        request.target = c.target;
        // Without a '?', find gives npos and substr keeps the whole target.
        request.path = c.target.substr(0, c.target.find('?'));
        const Route route = RouteRequest(request, c.faultStatus, c.forwarding);
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_EQ(route.status, c.status);
        EXPECT_EQ(route.path, c.path);
    }
    RecordedRequest forwarded;
    forwarded.target = "http://localhost/";
    // The target names no port, so the route falls back to 80.
    const Route route = RouteRequest(forwarded, 0, true);
    EXPECT_EQ(route.host, "localhost");
    EXPECT_EQ(route.port, "80");
}

TEST(TestNodeRoutingTest, RangeAndBodyOfAnAnswer) {
    struct Case {
        std::string name;
        int status;
        bool withFile;
        std::string plainBody;
        std::string range;
        int expectedStatus;
        std::string body;
    };
    // Each digit equals its offset, so a body shows which bytes were taken. The range counts only
    // for the 200 answers; 404 and 503 keep their status and text.
    const std::vector<Case> cases = {
        {"whole file", 200, true, "", "", 200, "0123456789"},
        {"a range", 200, true, "", "bytes=2-4", 206, "234"},
        {"beyond the end", 200, true, "", "bytes=10-", 416, ""},
        {"missing file", 404, false, "", "bytes=0-1", 404, "not found\n"},
        {"a fault keeps no file", 503, true, "fault\n", "bytes=0-1", 503, "fault\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer;
        answer.status = c.status;
        answer.plainBody = c.plainBody;
        if (c.withFile) answer.file = std::make_shared<const std::string>("0123456789");
        // Changes `answer` in place, so it must run before ResponseBody builds the body.
        ApplyRange(answer, c.range, false);
        EXPECT_EQ(answer.status, c.expectedStatus);
        EXPECT_EQ(ResponseBody(answer, FaultPlan{}), c.body);
    }
    Answer answer;
    answer.file = std::make_shared<const std::string>("0123456789");
    ApplyRange(answer, "bytes=8-", false);
    FaultPlan plan;
    plan.extraBodyBytes = 3;
    plan.flipByteAt = 9;
    // The range leaves "89". File offset 9 is the second of these bytes and gets all its bits
    // inverted, then the three extra bytes follow as "xxx".
    EXPECT_EQ(ResponseBody(answer, plan), std::string("8") + char('9' ^ 0xff) + "xxx");
}

}  // namespace
}  // namespace qrn::testing
