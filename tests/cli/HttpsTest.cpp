#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/common/TransferConfig.h"
#include "qrn/publish/Publisher.h"
#include "qrn/service/TransferService.h"
#include "qrn/testing/Certificates.h"
#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/Files.h"
#include "qrn/testing/Nginx.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;

// Every line of every file below `folder`.
std::string AllText(const std::string& folder) {
    std::string text;
    if (!fs::is_directory(folder)) return text;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (fs::is_regular_file(it->path())) text += ReadFile(it->path().string());
    }
    return text;
}

// The client `qrn` against nginx servers speaking https only, with certificates the test made.
// The manifest host and the content node are separate servers, so that a refused certificate
// shows both where the manifests come from and where the chunks come from.
class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = std::make_unique<Certificates>(); }
    static void TearDownTestSuite() { certificates.reset(); }

    void SetUp() override {
        if (!Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(certificates->Made()) << certificates->Log();
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "auto_proxy"}) {
            unsetenv(name);
        }
    }

    // Starts a server on the document root; fails the test when it does not run.
    Nginx& Start(const std::string& certificate, const std::string& serverConfig = "") {
        servers.push_back(certificate.empty()
                              ? std::make_unique<Nginx>(docroot.Path(), serverConfig)
                              : std::make_unique<Nginx>(docroot.Path(), serverConfig,
                                                        certificates->Server(certificate)));
        EXPECT_TRUE(servers.back()->Running()) << servers.back()->ErrorLog();
        return *servers.back();
    }

    // Publishes package `package` of `files`, its chunks served by `node`.
    void Publish(const std::string& package, const Nginx& node) { Publish(package, {&node}); }
    // The same with a node list of `nodes`, all serving the one document root.
    void Publish(const std::string& package, const std::vector<const Nginx*>& nodes) {
        const std::string folder = "partner/" + package + "/1";
        for (const auto& [path, bytes] : files) sources.Write(folder + "/" + path, bytes);
        publish::PublishOptions options;
        options.partnerId = "partner";
        options.packageId = package;
        options.versionId = "1";
        options.name = package;
        options.chunkSize = 16 * 1024;
        options.nodes.clear();
        for (const Nginx* node : nodes) {
            options.nodes.push_back(publish::NodeSpec::Parse(node->Host()));
        }
        options.writeCurrent = true;
        options.outDir = docroot.Path();
        options.sourceDir = sources / folder;
        publish::Publisher::Publish(options);
    }

    // `qrn get` with the client's folder `home`, trusting the test's authority.
    RunResult Get(const std::string& host, const std::string& package, const std::string& folder,
                  const std::string& home) const {
        return RunToEnd(QRN_CLI_PATH,
                        {"get", "--host", host, "--partner", "partner", "--package", package,
                         "--dest", folder, "--threads", "2", "--ca-file", certificates->CaFile()},
                        {{"QRN_HOME", home}});
    }

    void ExpectDelivered(const std::string& folder) const {
        for (const auto& [path, bytes] : files) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(ReadFile(folder + "/" + path) == bytes);
        }
    }

    static std::unique_ptr<Certificates> certificates;
    // Several chunks per file, so that the node is asked more than once.
    const std::map<std::string, std::string> files = {{"run.bin", std::string(50000, 'r') + "end"},
                                                      {"data/b.bin", std::string(70001, '\x7f')}};
    TempDir docroot;
    TempDir sources;
    TempDir dest;
    std::vector<std::unique_ptr<Nginx>> servers;
};

std::unique_ptr<Certificates> HttpsTest::certificates;

TEST_F(HttpsTest, DeliversOverHttpsWithTheCaFileGiven) {
    // Nothing here answers plain http: a single request made over it would fail the transfer.
    const Nginx& host = Start("good");
    const Nginx& node = Start("good");
    Publish("package", node);

    const std::string folder = dest / "package";
    TempDir home;
    const RunResult got = Get("https://" + host.Host(), "package", folder, home.Path());
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    ExpectDelivered(folder);
}

struct RefusedCase {
    const char* name;
    // The certificates of the manifest host and of the content node.
    const char* hostCertificate;
    const char* nodeCertificate;
    // What the client prints after "the TLS certificate of <server> could not be verified: ".
    const char* problem;
    // libcurl's own words, which the message carries as well.
    const char* detail;
};

TEST_F(HttpsTest, ARefusedCertificateEndsTheTransferAtOnceNamingTheCause) {
    const std::vector<RefusedCase> cases = {
        {"host-for-another-name", "other-name", "good", "it was issued for another name",
         "no alternative certificate subject name matches target host name"},
        {"host-expired", "expired", "good", "it has expired", "certificate has expired"},
        {"host-unknown-authority", "unknown-authority", "good",
         "it is issued by an unknown authority", "unable to get local issuer certificate"},
        // The manifests come through; every chunk request then meets the node's certificate.
        {"node-for-another-name", "good", "other-name", "it was issued for another name",
         "no alternative certificate subject name matches target host name"},
        {"node-expired", "good", "expired", "it has expired", "certificate has expired"},
        {"node-unknown-authority", "good", "unknown-authority",
         "it is issued by an unknown authority", "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Nginx& host = Start(c.hostCertificate);
        const Nginx& node = Start(c.nodeCertificate);
        Publish(c.name, node);
        const bool nodeRefused = std::string(c.hostCertificate) == "good";
        const std::string refused = nodeRefused ? node.Host() : host.Host();

        const std::string folder = dest / c.name;
        TempDir home;
        const RunResult got = Get("https://" + host.Host(), c.name, folder, home.Path());
        // 10 + SecureConnectionFailed: not the ConnectionFailed (12) that retries would end in.
        EXPECT_EQ(got.exitCode, 27) << got.out << got.err;
        const std::string message = "qrn: SecureConnectionFailed (17): the TLS certificate of " +
                                    refused + " could not be verified: " + c.problem + " (";
        EXPECT_NE(got.err.find(message), std::string::npos) << got.err;
        EXPECT_NE(got.err.find(c.detail), std::string::npos) << got.err;
        // The library's log says the same, and no request was tried again.
        const std::string logged = AllText(home / "logs");
        EXPECT_NE(logged.find(std::string("could not be verified: ") + c.problem),
                  std::string::npos);
        EXPECT_EQ(logged.find("OnSimpleWorkRetry"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("\"RetryableError\""), std::string::npos) << logged;
        if (nodeRefused) {
            // Refused before a byte of a chunk was written.
            for (const auto& [path, bytes] : files) {
                EXPECT_NE(ReadFile(folder + "/" + path), bytes) << path;
            }
        }
    }
}

TEST_F(HttpsTest, ARefusedContentNodeIsThatNodesFailureAndTheOthersDeliver) {
    const std::vector<RefusedCase> cases = {
        {"beside-for-another-name", "good", "other-name", "it was issued for another name",
         "no alternative certificate subject name matches target host name"},
        {"beside-expired", "good", "expired", "it has expired", "certificate has expired"},
        {"beside-unknown-authority", "good", "unknown-authority",
         "it is issued by an unknown authority", "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Nginx& host = Start(c.hostCertificate);
        const Nginx& refused = Start(c.nodeCertificate);
        const Nginx& honest = Start("good");
        // The refused node first, so that it is asked.
        Publish(c.name, std::vector<const Nginx*>{&refused, &honest});

        const std::string folder = dest / c.name;
        TempDir home;
        const RunResult got = Get("https://" + host.Host(), c.name, folder, home.Path());
        EXPECT_EQ(got.exitCode, 0) << got.out << got.err;
        ExpectDelivered(folder);
        // The refusal is logged with its cause.
        const std::string logged = AllText(home / "logs");
        EXPECT_NE(logged.find("the TLS certificate of " + refused.Host() +
                              " could not be verified: " + c.problem),
                  std::string::npos)
            << logged;
    }
}

TEST_F(HttpsTest, TlsBelowTheOldestVersionAcceptedIsRefused) {
    TempDir appData;
    setenv("XDG_DATA_HOME", appData.Path().c_str(), 1);
    // A server that speaks TLS 1.2 and nothing newer.
    const Nginx& host = Start("good", "    ssl_protocols TLSv1.2;\n");
    Publish("package", host);
    struct VersionCase {
        const char* oldest;
        // The error of the transfer, None when it delivers.
        TransferError error;
    };
    const std::vector<VersionCase> cases = {{"1.2", TransferError::None},
                                            {"1.3", TransferError::SecureConnectionFailed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oldest);
        TransferConfig config;
        config.manifestHost = host.Host();
        config.geolocationUrl = host.Url("/geo-location");
        config.analyticsEventsHost.clear();
        config.analyticsTransferHost.clear();
        config.logEventTypes = 0;
        config.urlScheme = "https";
        config.caFile = certificates->CaFile();
        config.tlsMinVersion = c.oldest;
        TransferService service(config);
        const std::string id = service.InitializeTransfer("partner", "package").transferId;
        TransferStatus status = service.GetTransferStatus(id);
        for (int i = 0; i < 600 && status.error == TransferError::None &&
                        status.state != TransferState::Initialized;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            status = service.GetTransferStatus(id);
        }
        EXPECT_EQ(status.error, c.error) << status.errorCause;
        if (c.error != TransferError::None) {
            EXPECT_FALSE(status.retryable);
            EXPECT_NE(status.errorCause.find("no secure connection to " + host.Host()),
                      std::string::npos)
                << status.errorCause;
        } else {
            EXPECT_EQ(status.state, TransferState::Initialized);
        }
    }
    // Nothing older than TLS 1.2 can be asked for.
    TransferConfig config;
    for (const char* oldest : {"1.1", "1.0", "", "tls1.3"}) {
        SCOPED_TRACE(oldest);
        config.tlsMinVersion = oldest;
        EXPECT_THROW(TransferService{config}, std::invalid_argument);
    }
}

TEST_F(HttpsTest, AResumeKeepsHttpsAndTheCaFile) {
    const Nginx& host = Start("good");
    Publish("package", Start("expired"));
    const std::string folder = dest / "package";
    TempDir home;
    const RunResult got = Get("https://" + host.Host(), "package", folder, home.Path());
    ASSERT_EQ(got.exitCode, 27) << got.out << got.err;
    const auto at = got.out.find("transfer ");
    ASSERT_NE(at, std::string::npos) << got.out;
    const std::string id = got.out.substr(at + 9, 32);

    // The node gets a valid certificate; the resume names neither the scheme nor the bundle.
    Publish("package", Start("good"));
    const RunResult resumed = RunToEnd(QRN_CLI_PATH, {"resume", id}, {{"QRN_HOME", home.Path()}});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    ExpectDelivered(folder);
}

TEST_F(HttpsTest, AnHttpsRequestIsNotRedirectedToPlainHttp) {
    // The plain server would serve the same manifest, so only the refusal can stop the run.
    const Nginx& plain = Start("");
    const Nginx& host =
        Start("good", "    location /manifests/ { return 302 " + plain.Url("") + "$uri; }\n");
    Publish("package", host);

    const std::string folder = dest / "package";
    TempDir home;
    const RunResult got = Get("https://" + host.Host(), "package", folder, home.Path());
    EXPECT_EQ(got.exitCode, 27) << got.out << got.err;
    const std::string message = "qrn: SecureConnectionFailed (17): " + host.Host() +
                                " redirected an https request to " +
                                plain.Url("/manifests/package/current.xml") +
                                ", which is refused: an https transfer never continues over "
                                "plain http\n";
    EXPECT_NE(got.err.find(message), std::string::npos) << got.err;
}

TEST_F(HttpsTest, TheLibraryRefusesOtherSchemesAndNamesAnUnreadableCaFile) {
    TempDir appData;
    setenv("XDG_DATA_HOME", appData.Path().c_str(), 1);
    const Nginx& host = Start("good");
    Publish("package", host);
    TransferConfig config;
    config.manifestHost = host.Host();
    config.geolocationUrl = host.Url("/geo-location");
    config.analyticsEventsHost.clear();
    config.analyticsTransferHost.clear();
    config.logEventTypes = 0;
    config.urlScheme = "ftp";
    EXPECT_THROW(TransferService{config}, std::invalid_argument);

    config.urlScheme = "https";
    config.caFile = appData / "missing.pem";
    TransferService service(config);
    const std::string id = service.InitializeTransfer("partner", "package").transferId;
    TransferStatus status = service.GetTransferStatus(id);
    for (int i = 0; i < 600 && status.error == TransferError::None && !status.IsEnded(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = service.GetTransferStatus(id);
    }
    EXPECT_EQ(status.error, TransferError::SecureConnectionFailed);
    EXPECT_FALSE(status.retryable);
    EXPECT_EQ(status.errorCause.rfind(
                  "the certificate authorities in " + config.caFile + " cannot be read (", 0),
              0u)
        << status.errorCause;
}

}  // namespace
}  // namespace qrn::testing
