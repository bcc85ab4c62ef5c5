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

#include "qrn/testing/Nginx.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

// The package's files below /packages/, as the nodes serve them.
void WritePackage(const TempDir& www, const PublishedPackage& package) {
    for (const auto& [path, bytes] : package.files) {
        www.Write("packages/" + package.partnerId + "/" + package.packageId + "/" +
                      package.versionId + "/" + path,
                  bytes);
    }
}

using NginxServiceTest = ServiceFixture;

TEST_F(NginxServiceTest, DeliversAPackageFromThreeNginxNodes) {
    // The check comes before the folder and the servers are made, so a machine without nginx skips
    // the test instead of failing at the first start.
    if (!Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    const PublishedPackage package = StandardPackage();
    TempDir www;
    // One folder is the root of the three servers, so the package is written once, before the
    // first of them starts.
    WritePackage(www, package);
    std::vector<std::unique_ptr<Nginx>> servers;
    std::ostringstream list;
    list << "<ArrayOfNodeInfo>";
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<Nginx>(www.Path()));
        // The assertion leaves the test at the first server that does not run, and prints its
        // error log; its port must not get into the node list.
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
        // A fatal error keeps the state a transfer was in, so it is checked apart from the ended
        // states. A retryable error alone does not end the wait.
        return s.IsEnded() || (s.error != TransferError::None && !s.retryable);
    });
    ASSERT_EQ(done.state, TransferState::Completed) << static_cast<int>(done.error);
    ExpectDelivered(package, dest.Path());
}

}  // namespace
}  // namespace qrn::testing
