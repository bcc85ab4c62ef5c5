// The proxy auto-configuration helper is found from where the program is, not from the build:
// a copy of the bundle, or an installed layout, still sends requests through the proxy a script
// names.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

namespace qrn::updater::posix {
namespace {

namespace fs = std::filesystem;
using qrn::testing::ChildProcess;
using qrn::testing::CleanEnvironment;
using qrn::testing::TempDir;
using qrn::testing::TestNode;

struct ProbeRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a copy of the probe with nothing of this environment but a script URL, and with the
// build tree out of its reach.
ProbeRun RunProbe(const std::string& probe, const std::string& pacUrl, const std::string& url) {
    CleanEnvironment env{
        {{"PATH", "/usr/bin:/bin"}, {"auto_proxy", pacUrl}, {"QRN_PAC_EVAL_NO_BUILD_TREE", "1"}}};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.vars[name] = value;
    }
    ChildProcess child(env, probe, {url});
    ProbeRun run;
    run.status = child.Wait();
    run.out = child.Out();
    run.err = child.Err();
    return run;
}

std::string CopyProbe(const std::string& folder) {
    fs::create_directories(folder);
    const std::string probe = folder + "/pac_probe";
    fs::copy_file(QRN_PAC_PROBE, probe, fs::copy_options::overwrite_existing);
    return probe;
}

TEST(BundleHelperTest, TheBuiltBundleCarriesAnExecutableHelper) {
    const fs::path helper = fs::path(QRN_UPDATER_BUNDLE) / "Contents/Helpers/qrn-pac-eval";
    ASSERT_TRUE(fs::is_regular_file(helper));
    EXPECT_NE(fs::status(helper).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(BundleHelperTest, ACopiedBundleOrInstallStillFollowsTheScript) {
    if (fs::exists(QRN_PAC_EVAL_INSTALL_PATH)) {
        GTEST_SKIP() << "an installed helper at " << QRN_PAC_EVAL_INSTALL_PATH
                     << " would be found by every copy";
    }
    TestNode origin;
    origin.AddFile("/package", std::string(5000, 'p'));
    TestNode proxy;
    proxy.EnableForwarding();
    TestNode pacServer;
    pacServer.AddFile("/proxy.pac",
                      "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                          std::to_string(proxy.Port()) + "'; }");
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());

    TempDir dir;
    const std::string bundle = dir / "Copied Updater.app";
    fs::copy(QRN_UPDATER_BUNDLE, bundle, fs::copy_options::recursive);
    // An installed layout: program in bin, helper in libexec/qrn.
    fs::create_directories(dir / "prefix/libexec/qrn");
    fs::copy_file(bundle + "/Contents/Helpers/qrn-pac-eval",
                  dir / "prefix/libexec/qrn/qrn-pac-eval");

    struct Case {
        std::string name;
        std::string folder;  // where the probe goes
        bool helperFound;
    };
    const std::vector<Case> cases = {
        {"in the copied bundle", bundle + "/Contents/MacOS", true},
        {"in an installed layout", dir / "prefix/bin", true},
        {"alone, without a helper", dir / "bare", false},
    };
    std::size_t throughProxy = 0;
    std::size_t direct = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run =
            RunProbe(CopyProbe(c.folder), pacServer.Url("/proxy.pac"), origin.Url("/package"));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("bytes=5000\n"), std::string::npos) << run.out;
        const std::string missing =
            "qrn: proxy auto-configuration helper qrn-pac-eval not found (looked in: ";
        if (c.helperFound) {
            EXPECT_NE(run.out.find("proxy=" + proxyUrl + "\n"), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find(missing), std::string::npos) << run.err;
            ++throughProxy;
        } else {
            // The script's failure rule holds (a direct connection), but not silently.
            EXPECT_NE(run.out.find("proxy=\n"), std::string::npos) << run.out;
            EXPECT_NE(run.err.find(missing + c.folder + "/qrn-pac-eval"), std::string::npos)
                << run.err;
            ++direct;
        }
        EXPECT_EQ(proxy.Requests().size(), throughProxy);
        EXPECT_EQ(origin.Requests().size(), throughProxy + direct);
    }
}

}  // namespace
}  // namespace qrn::updater::posix
