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
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

extern char** environ;

namespace qrn::http {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr std::size_t kFileSize = 200000;

std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A real nginx in the foreground on a free loopback port, serving a temp folder; stopped and
// waited for by the destructor.
class Nginx {
public:
    Nginx() {
        dir_.Write("www/file.bin", testing::Pattern(kFileSize));
        port_ = FreePort();
        const std::string& d = dir_.Path();
        dir_.Write("nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                   "pid " +
                       d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\n"
                       "events { worker_connections 64; }\n"
                       "http {\n  access_log off;\n"
                       "  client_body_temp_path " +
                       d +
                       "/body;\n"
                       "  proxy_temp_path " +
                       d +
                       "/proxy;\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port_) +
                       ";\n"
                       "    root " +
                       d +
                       "/www;\n"
                       "    location = /moved { return 302 /file.bin; }\n"
                       "    location = /moved-twice { return 302 /moved; }\n"
                       "    location = /unavailable { return 503; }\n"
                       "  }\n}\n");
        std::vector<std::string> args = {kNginx,          "-p", d, "-c", d + "/nginx.conf", "-e",
                                         d + "/error.log"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Wait until it listens (or has ended).
        for (int i = 0; i < 500 && !Accepts(port_); ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Nginx() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool Running() const { return pid_ > 0 && Accepts(port_); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string ErrorLog() const { return dir_.Read("error.log"); }

private:
    qrn::testing::TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST(NginxTest, RangesRedirectsAndErrorsAgainstARealServer) {
    struct stat info;
    if (::stat(kNginx, &info) != 0) GTEST_SKIP() << "nginx is not installed";
    Nginx nginx;
    ASSERT_TRUE(nginx.Running()) << nginx.ErrorLog();

    DirectProxyFactory proxies;
    CurlRequestFactory factory(proxies);
    auto session = RoundRobinSessionFactory().Create();
    const std::string file = testing::Pattern(kFileSize);
    const std::uint64_t all = Params::kNoRangeEnd;
    struct Case {
        std::string path;
        std::uint64_t start, end;
        State state;
        std::int64_t code;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/file.bin", 0, all, State::Succeeded, 200, file},
        {"/file.bin", 100, all, State::Succeeded, 206, file.substr(100)},
        {"/file.bin", 65536, 131071, State::Succeeded, 206, file.substr(65536, 65536)},
        {"/file.bin", kFileSize, all, State::HttpClientError, 416, ""},
        {"/missing", 0, all, State::HttpClientError, 404, ""},
        {"/unavailable", 0, all, State::HttpServerError, 503, ""},
        {"/moved", 10, 19, State::Succeeded, 206, file.substr(10, 10)},
        {"/moved-twice", 0, all, State::OtherFailure, 302, ""},
    };
    for (const Case& c : cases) {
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
        if (c.code == 404) {
            EXPECT_EQ(status.errorSummary, "libcurl error 22 (HTTP 404)");
        }
    }
}

}  // namespace
}  // namespace qrn::http
