// The whole service against three real nginx instances on loopback.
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

#include <gtest/gtest.h>

#include "ServiceFixture.h"

extern char** environ;

namespace qrn::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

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

// nginx in the foreground on a free loopback port serving the package's files below
// /packages/; stopped and waited for by the destructor.
class Nginx {
public:
    explicit Nginx(const TestPackage& package) {
        for (const auto& [path, bytes] : package.files) {
            dir_.Write("www/packages/" + package.partnerId + "/" + package.packageId + "/" +
                           package.versionId + "/" + path,
                       bytes);
        }
        port_ = FreePort();
        const std::string& d = dir_.Path();
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
             << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n  access_log off;\n  client_body_temp_path " << d
             << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d
             << "/www;\n  }\n}\n";
        dir_.Write("nginx.conf", conf.str());
        std::vector<std::string> args = {kNginx,          "-p", d, "-c", d + "/nginx.conf", "-e",
                                         d + "/error.log"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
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
    std::uint16_t Port() const { return port_; }
    std::string ErrorLog() const { return dir_.Read("error.log"); }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

using NginxServiceTest = ServiceFixture;

TEST_F(NginxServiceTest, DeliversAPackageFromThreeNginxNodes) {
    struct stat info;
    if (::stat(kNginx, &info) != 0) GTEST_SKIP() << "nginx is not installed";
    const TestPackage package = StandardPackage();
    std::vector<std::unique_ptr<Nginx>> servers;
    std::ostringstream list;
    list << "<ArrayOfNodeInfo>";
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<Nginx>(package));
        ASSERT_TRUE(servers.back()->Running()) << servers.back()->ErrorLog();
        list << "<NodeInfo NodeId=\"nginx" << i << "\" Host=\"127.0.0.1:" << servers.back()->Port()
             << "\"/>";
    }
    list << "</ArrayOfNodeInfo>";
    manifestNode->AddFile("/manifests/" + package.packageId + "/current.xml",
                          package.ManifestXml());
    manifestNode->AddFile("/nodes/" + package.partnerId + ".xml", list.str());

    TransferService service(Config());
    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    const TransferStatus done = WaitFor(service, started.transferId, [](const auto& s) {
        return s.IsEnded() || (s.error != TransferError::None && !s.retryable);
    });
    ASSERT_EQ(done.state, TransferState::Completed) << static_cast<int>(done.error);
    ExpectDelivered(package, dest.Path());
}

}  // namespace
}  // namespace qrn::testing
