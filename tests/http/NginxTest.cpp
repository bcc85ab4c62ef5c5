/*
 * Runs real requests against a local nginx and compares state, response code and body for each. A
 * temporary folder supplies the file, extra location rules supply the redirects and the 503, and a
 * table of cases drives one loop. The cases share one session, so each must also work after the
 * failures before it.
 */
#include <chrono>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/http/StringstreamWriter.h"
#include "qrn/testing/Nginx.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

namespace qrn::http {
namespace {

// Valid offsets run from 0 to 199999, so a range starting at 200000 is the first that cannot be
// satisfied and gives 416.
constexpr std::size_t kFileSize = 200000;

TEST(NginxTest, RangesRedirectsAndErrorsAgainstARealServer) {
    if (!qrn::testing::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    // Declared before the server, so the folder is destroyed after it.
    qrn::testing::TempDir www;
    www.Write("file.bin", testing::Pattern(kFileSize));
    qrn::testing::Nginx nginx(
        www.Path(),
        "    location = /moved { return 302 /file.bin; }\n"
        "    location = /moved-twice { return 302 /moved; }\n"
        "    location = /unavailable { return 503; }\n"
        "    location = /to-ftp { return 302 ftp://127.0.0.1:9/file.bin; }\n");
    ASSERT_TRUE(nginx.Running()) << nginx.ErrorLog();

    DirectProxyFactory proxies;
    CurlRequestFactory factory(proxies);
    auto session = RoundRobinSessionFactory().Create();
    // Generated a second time rather than read back, which relies on the pattern being the same
    // for the same size.
    const std::string file = testing::Pattern(kFileSize);
    const std::uint64_t all = Params::kNoRangeEnd;
    struct Case {
        std::string path;
        std::uint64_t start, end;
        State state;
        std::int64_t code;
        std::string body;
    };
    // Range ends are inclusive: 65536 to 131071 is 65536 bytes. A full range from 0 expects 200, a
    // partial one 206. The /moved case shows that the range survives a redirect, while
    // /moved-twice needs a second hop and ends as a failure with the 302. Failed requests expect
    // an empty body, so an error page from the server must not reach the writer.
    const std::vector<Case> cases = {
        {"/file.bin", 0, all, State::Succeeded, 200, file},
        {"/file.bin", 100, all, State::Succeeded, 206, file.substr(100)},
        {"/file.bin", 65536, 131071, State::Succeeded, 206, file.substr(65536, 65536)},
        {"/file.bin", kFileSize, all, State::HttpClientError, 416, ""},
        {"/missing", 0, all, State::HttpClientError, 404, ""},
        {"/unavailable", 0, all, State::HttpServerError, 503, ""},
        {"/moved", 10, 19, State::Succeeded, 206, file.substr(10, 10)},
        {"/moved-twice", 0, all, State::OtherFailure, 302, ""},
        // Redirects stay on the web's schemes.
        {"/to-ftp", 0, all, State::BadRequest, 302, ""},
    };
    for (const Case& c : cases) {
        // The start is included because /file.bin occurs in several cases.
        SCOPED_TRACE(c.path + " " + std::to_string(c.start));
        std::stringstream body;
        StringstreamWriter writer(body);
        Params params(nginx.Url(c.path), writer);
        params.rangeStart = c.start;
        params.rangeEnd = c.end;
        const Status status = factory.Create(params, session)->GetResponse();
        EXPECT_EQ(status.state, c.state) << status.errorSummary << " " << status.errorDetails;
        EXPECT_EQ(status.httpResponseCode, c.code);
        EXPECT_EQ(body.str(), c.body);
        // Only this case pins the exact summary text, which must carry both libcurl's error number
        // and the HTTP code.
        if (c.code == 404) {
            EXPECT_EQ(status.errorSummary, "libcurl error 22 (HTTP 404)");
        }
    }
}

}  // namespace
}  // namespace qrn::http
