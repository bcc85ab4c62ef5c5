#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/Ports.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;

// tinyproxy in the foreground on 127.0.0.1, asking every client for Basic credentials. Its log
// (one line per request it took) goes to a file. Stopped and reaped by the destructor.
class AuthenticatingProxy {
public:
    AuthenticatingProxy(const TempDir& folder, const std::string& user, const std::string& password)
        : log(folder / "tinyproxy.log") {
        for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) Start(folder, user, password);
    }
    ~AuthenticatingProxy() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    AuthenticatingProxy(const AuthenticatingProxy&) = delete;
    AuthenticatingProxy& operator=(const AuthenticatingProxy&) = delete;

    bool Running() const { return pid > 0; }
    int Port() const { return port; }
    std::string Log() const {
        std::ifstream in(log);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void Start(const TempDir& folder, const std::string& user, const std::string& password) {
        port = FreePort();
        const std::string config =
            folder.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                               "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\n"
                                               "LogLevel Connect\nBasicAuth " +
                                               user + " " + password + "\n");
        const pid_t child = fork();
        if (child == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (Accepts(port)) {
                pid = child;
                return;
            }
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) return;  // the port was taken
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }

    const std::string log;
    pid_t pid = -1;
    int port = 0;
};

// Every file below `folder`, concatenated.
std::string ContentBelow(const std::string& folder) {
    std::string all;
    if (!fs::is_directory(folder)) return all;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!fs::is_regular_file(entry.status())) continue;
        std::ifstream in(entry.path().string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += entry.path().string() + ":\n" + text.str() + "\n";
    }
    return all;
}

class ProxyTest : public ServiceFixture {
protected:
    std::string Host() const { return "127.0.0.1:" + std::to_string(manifestNode->Port()); }
    TempDir home;
    TempDir proxyFolder;
};

struct ProxyCase {
    const char* name;
    const char* userInfo;  // as written in http_proxy, percent-encoded
    int exitCode;
};

// The part of the password shared by its decoded and its percent-encoded form; it must show
// nowhere but in the proxy's own configuration.
const char kSecret[] = "ecret42";

TEST_F(ProxyTest, CredentialsOfTheProxyAreUsedAndNeverShown) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    // The URLs encode a letter of the password, which must come to the proxy decoded.
    AuthenticatingProxy proxy(proxyFolder, "user", "pwSecret42");
    ASSERT_TRUE(proxy.Running()) << proxy.Log();
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    const std::vector<ProxyCase> cases = {
        {"right credentials", "user:pw%53ecret42", 0},
        {"wrong credentials", "user:pw%53ecret42x", 12},
        {"no credentials", "", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& node : nodes) node->ClearRequests();
        manifestNode->ClearRequests();
        const std::string into = dest / c.name;
        // Loopback goes through the proxy too: nothing exempts it.
        const std::map<std::string, std::string> env = {
            {"QRN_HOME", home.Path()},
            {"http_proxy", "http://" + std::string(c.userInfo) + (*c.userInfo ? "@" : "") +
                               "127.0.0.1:" + std::to_string(proxy.Port()) + "/"},
            {"no_proxy", ""},
            {"NO_PROXY", ""},
            {"XDG_CURRENT_DESKTOP", ""}};
        const RunResult get =
            RunToEnd(QRN_CLI_PATH,
                     {"get", "--host", Host(), "--partner", package.partnerId, "--package",
                      package.packageId, "--dest", into, "--threads", "4",
                      "--analytics-events-host", Host(), "--analytics-transfer-host", Host()},
                     env);
        EXPECT_EQ(get.exitCode, c.exitCode) << get.out << get.err;
        int viaProxy = 0;
        int direct = 0;
        for (const auto& node : nodes) {
            for (const auto& request : node->Requests()) {
                (request.headers.count("via") ? viaProxy : direct)++;
            }
        }
        EXPECT_EQ(direct, 0);
        if (c.exitCode == 0) {
            ExpectDelivered(package, into);
            EXPECT_GT(viaProxy, 0);
            EXPECT_NE(proxy.Log().find("/packages/"), std::string::npos);
        } else {
            // Refused at the first documents, once: no retry would be let through.
            EXPECT_EQ(viaProxy, 0);
            EXPECT_TRUE(manifestNode->Requests().empty());
            // tinyproxy answers wrong credentials with 401, missing ones with 407.
            EXPECT_NE(get.err.find("ConnectionFailed (2): the proxy " + proxyUrl +
                                   " refused the credentials (40"),
                      std::string::npos)
                << get.err;
        }
        // Neither what the client printed, nor its folders (records, settings, logs), nor an
        // analytics post holds the password.
        EXPECT_EQ(get.out.find(kSecret), std::string::npos) << get.out;
        EXPECT_EQ(get.err.find(kSecret), std::string::npos) << get.err;
        const std::string stored = ContentBelow(home.Path());
        EXPECT_NE(stored.find("/logs/Log."), std::string::npos);
        EXPECT_EQ(stored.find(kSecret), std::string::npos) << stored;
        for (const auto& request : manifestNode->Requests()) {
            EXPECT_EQ(request.body.find(kSecret), std::string::npos) << request.body;
        }
    }
    // The logs name the proxy as it was used, without its credentials (slashes may be escaped).
    const std::string logs = ContentBelow(home.Path());
    EXPECT_NE(logs.find("\"proxyUrl\":\"http:"), std::string::npos);
    EXPECT_NE(logs.find("127.0.0.1:" + std::to_string(proxy.Port()) + "\""), std::string::npos);
}

}  // namespace
}  // namespace qrn::testing
