#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/publish/Publisher.h"
#include "qrn/publish/Signing.h"
#include "qrn/testing/Certificates.h"
#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/Nginx.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"
#include "qrn/testing/Xvfb.h"

#include <gtest/gtest.h>

namespace qrn::updater {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Output of a shell command (fixed command texts built by the test only).
std::string ShellOutput(const std::string& command) {
    testing::ChildProcess shell("/bin/sh", {"-c", command}, {});
    shell.Wait();
    std::string output = shell.Out();
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// The real updater executable in a bundle of its own, run against local test nodes, over plain
// http or through https fronts.
class UpdaterEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb_.Display().empty()) << "Xvfb did not start";
        for (auto& node : nodes_) node = std::make_unique<testing::TestNode>();
        publicKey_ = publish::SigningKey::Generate(dir_ / "publisher.key");
        MakeSamples();
    }

    void MakeSamples() {
        const std::string app = dir_ / "build/Lumivo Update.app/Contents";
        dir_.Write("build/Lumivo Update.app/Contents/Info.plist",
                   "<plist><dict><key>CFBundleExecutable</key><string>lumivo-update</string>"
                   "</dict></plist>");
        const std::string exe =
            dir_.Write("build/Lumivo Update.app/Contents/MacOS/lumivo-update",
                       "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                           (dir_ / "started.txt") + "'\n");
        fs::permissions(exe, fs::owner_all | fs::group_read | fs::group_exe);
        dir_.Write("dm/data.bin", std::string(300000, 'd'));
        ASSERT_EQ(
            ShellOutput("tar -C '" + (dir_ / "build") + "' -czf '" +
                        (dir_ / "dm/lumivo-update.tar.gz") + "' 'Lumivo Update.app' && echo ok"),
            "ok");
        dir_.Write("skin/skin.ini", "skin = blue\n");
        dir_.Write("skin/images/background.png", std::string(70000, 's'));
    }

    // Signed with the publisher's key unless another key file (or "" for none) is given.
    void Publish(const std::string& partner, const std::string& package, const std::string& run,
                 const std::string& source, const std::string& keyFile = "publisher.key") {
        publish::PublishOptions options;
        options.partnerId = partner;
        options.packageId = package;
        options.versionId = "1.0";
        options.name = package;
        options.chunkSize = 65536;
        options.runPath = run;
        for (std::size_t i = 0; i < std::size(nodes_); ++i) {
            options.nodes.push_back(publish::NodeSpec::Parse(HostOf(i)));
        }
        options.geoCountry = "SE";
        options.writeCurrent = true;
        options.outDir = dir_ / "docroot";
        options.sourceDir = source;
        if (!keyFile.empty()) options.signKeyFile = dir_ / keyFile;
        publish::Publisher::Publish(options);
    }

    // An earlier download manager in the install folder; started, it writes "old" where the new
    // one writes its arguments.
    std::string WritePreviousInstall() {
        const std::string bundle = "data/Marrick/Lumivo Update/ZRV/Lumivo Update.app/Contents";
        dir_.Write(bundle + "/Info.plist",
                   "<plist><dict><key>CFBundleExecutable</key><string>lumivo-update</string>"
                   "</dict></plist>");
        dir_.Write(bundle + "/Resources/old-only.txt", "old");
        const std::string exe =
            dir_.Write(bundle + "/MacOS/lumivo-update",
                       "#!/bin/sh\necho old > '" + (dir_ / "started.txt") + "'\n");
        fs::permissions(exe, fs::owner_all);
        return PreviousInstall();
    }
    // What WritePreviousInstall wrote, as it is now.
    std::string PreviousInstall() const {
        const std::string bundle = "data/Marrick/Lumivo Update/ZRV/Lumivo Update.app/Contents";
        return dir_.Read(bundle + "/Info.plist") + dir_.Read(bundle + "/MacOS/lumivo-update") +
               dir_.Read(bundle + "/Resources/old-only.txt");
    }

    // Requests that reached any node, the manifest host or the analytics sink.
    std::size_t RequestsSeen() const {
        std::size_t count = manifestHost_.Requests().size() + analytics_.Requests().size();
        for (const auto& node : nodes_) count += node->Requests().size();
        return count;
    }
    void ClearRequests() {
        manifestHost_.ClearRequests();
        analytics_.ClearRequests();
        for (auto& node : nodes_) node->ClearRequests();
    }

    void Serve() {
        for (auto& node : nodes_) node->ServeFolder(dir_ / "docroot");
        manifestHost_.ServeFolder(dir_ / "docroot");
    }

    // The test nodes, the manifest host and the analytics sink, in this order.
    std::vector<testing::TestNode*> Servers() {
        std::vector<testing::TestNode*> servers;
        for (auto& node : nodes_) servers.push_back(node.get());
        servers.push_back(&manifestHost_);
        servers.push_back(&analytics_);
        return servers;
    }
    // Host and port by which the updater reaches server `i` of Servers().
    std::string HostOf(std::size_t i) {
        if (!fronts_.empty()) return fronts_[i]->Host();
        return "127.0.0.1:" + std::to_string(Servers()[i]->Port());
    }

    // From now on every server is reached only through an nginx before it that speaks https
    // with the server certificate `certificate` (see testing::Certificates) and marks what it
    // passes on with "X-Forwarded-Proto: https"; nullptr: plain http again.
    void ServeThroughHttps(const char* certificate) {
        fronts_.clear();
        if (!certificate) return;
        if (!certificates_) certificates_ = std::make_unique<testing::Certificates>();
        ASSERT_TRUE(certificates_->Made()) << certificates_->Log();
        for (testing::TestNode* server : Servers()) {
            fronts_.push_back(std::make_unique<testing::Nginx>(
                dir_.Path(),
                "    location / {\n      proxy_pass http://127.0.0.1:" +
                    std::to_string(server->Port()) +
                    ";\n      proxy_http_version 1.1;\n      proxy_buffering off;\n"
                    "      proxy_set_header X-Forwarded-Proto https;\n    }\n",
                certificates_->Server(certificate)));
            ASSERT_TRUE(fronts_.back()->Running()) << fronts_.back()->ErrorLog();
        }
    }
    // Requests that reached a server through an https front.
    std::size_t RequestsOverHttps() {
        std::size_t count = 0;
        for (testing::TestNode* server : Servers()) {
            for (const auto& request : server->Requests()) {
                const auto it = request.headers.find("x-forwarded-proto");
                count += it != request.headers.end() && it->second == "https";
            }
        }
        return count;
    }

    // Copies the built bundle and writes its property list for the local nodes, trusting the
    // publisher's key unless another key text (or "" for none) is given. Behind https fronts it
    // asks over https and trusts the test's authority alone, from the CA bundle "ca.pem" in its
    // resources (named but left out when caBundleInResources is false).
    std::string InstallBundle(const std::string& downloadManagerId) {
        return InstallBundle(downloadManagerId, publicKey_);
    }
    std::string InstallBundle(const std::string& downloadManagerId, const std::string& publicKey,
                              bool caBundleInResources = true) {
        const std::string bundle = dir_ / "Lumivo Updater.app";
        if (!fs::exists(bundle)) ShellOutput("cp -r '" QRN_UPDATER_BUNDLE "' '" + bundle + "'");
        const std::string host = HostOf(std::size(nodes_));
        const std::string sink = HostOf(std::size(nodes_) + 1);
        std::vector<std::pair<std::string, std::string>> keys = {
            {"CFBundleExecutable", "lumivo-updater"},
            {"com.veltranetech.qrn.ManifestHost", host},
            {"com.veltranetech.qrn.VeltranePartnerId", "veltrane"},
            {"com.veltranetech.qrn.DownloadManagerId", downloadManagerId},
            {"com.veltranetech.qrn.PartnerId", "partner1"},
            {"com.veltranetech.qrn.Name", "Sample Game"},
            {"com.veltranetech.qrn.Folder", "Sample's Folder"},
            {"com.veltranetech.qrn.SkinId", "blue-skin"},
            {"com.veltranetech.qrn.PackageId", "sample-game"},
            {"com.veltranetech.qrn.GeolocationUrl", "http://" + host + "/geo-location"},
            {"com.veltranetech.qrn.AnalyticsEventsHost", sink},
            {"com.veltranetech.qrn.AnalyticsTransferHost", sink},
        };
        const std::string caBundle = bundle + "/Contents/Resources/ca.pem";
        fs::remove(caBundle);
        if (!fronts_.empty()) {
            keys.emplace_back("com.veltranetech.qrn.UrlScheme", "https");
            keys.emplace_back("com.veltranetech.qrn.CaBundle", "ca.pem");
            if (caBundleInResources) fs::copy_file(certificates_->CaFile(), caBundle);
        }
        std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist><dict>\n";
        for (const auto& [key, value] : keys) {
            plist += "<key>" + key + "</key><string>" + value + "</string>\n";
        }
        if (!publicKey.empty()) {
            plist +=
                "<key>com.veltranetech.qrn.PublicEDKey</key><string>" + publicKey + "</string>\n";
        }
        dir_.Write("Lumivo Updater.app/Contents/Info.plist", plist + "</dict></plist>\n");
        return bundle + "/Contents/MacOS/lumivo-updater";
    }

public:
    // Runs the updater with `language`; returns its exit status (128 + the signal that ended
    // it; -1 when it had to be killed). While it runs, `whileRunning` is called every 50 ms until
    // it returns true.
    int RunUpdater(const std::string& executable, const std::string& language,
                   const std::function<bool()>& whileRunning) {
        const testing::CleanEnvironment env{{
            {"DISPLAY", xvfb_.Display()},
            {"XDG_DATA_HOME", dir_ / "data"},
            {"HOME", dir_.Path()},
            {"LANGUAGE", language},
            {"LANG", "C.UTF-8"},
            {"PATH", "/usr/bin:/bin"},
            // The toolkit's libraries keep caches until exit; only real faults should fail the
            // run.
            {"ASAN_OPTIONS", "detect_leaks=0"},
        }};
        // To a file: what the updater starts inherits its output and may outlive it.
        const std::string log = dir_ / "updater.log";
        testing::ChildProcess updater(env, executable, {}, testing::ChildOutput::ToFiles(log, log));
        bool done = false;
        for (int i = 0; i < 1200; ++i) {  // at most a minute
            if (updater.Exited()) return updater.Wait();
            if (!done) done = whileRunning();
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    // The first window of the updater whose title contains `text` (titles may be non-ASCII,
    // which a name search does not match).
public:
    const std::string& Display() const { return xvfb_.Display(); }
    std::string Log() const { return dir_.Read("updater.log"); }
    std::string Started() const { return dir_.Read("started.txt"); }

    std::string FindWindow(const std::string& text) const {
        const std::string x = "DISPLAY=" + xvfb_.Display() + " xdotool ";
        std::istringstream ids(ShellOutput(x + "search --class lumivo-updater 2>/dev/null"));
        for (std::string id; std::getline(ids, id);) {
            if (ShellOutput(x + "getwindowname " + id + " 2>/dev/null").find(text) !=
                std::string::npos) {
                return id;
            }
        }
        return {};
    }

protected:
    testing::Xvfb xvfb_;
    testing::TempDir dir_;
    std::unique_ptr<testing::TestNode> nodes_[3];
    testing::TestNode manifestHost_;
    testing::TestNode analytics_;
    std::string publicKey_;
    std::unique_ptr<testing::Certificates> certificates_;
    // Before each of Servers() when serving through https; destroyed first, they stop first.
    std::vector<std::unique_ptr<testing::Nginx>> fronts_;
};

// Runs the updater in `language`, dismisses its error dialog with a real key press and checks
// the dialog's title and text.
void ExpectErrorDialog(UpdaterEndToEndTest& test, const std::string& exe,
                       const std::string& language, const std::string& titleWord,
                       const std::string& text) {
    const std::string x = "DISPLAY=" + test.Display() + " xdotool ";
    std::string title;
    const int status = test.RunUpdater(exe, language, [&] {
        const std::string id = test.FindWindow(titleWord);
        if (id.empty()) return false;
        title = ShellOutput(x + "getwindowname " + id);
        ShellOutput(x + "windowfocus --sync " + id + " key Return");
        return true;
    });
    const std::string log = test.Log();
    // Catalogs put a dash before the word; the English text has none.
    const std::string separator = language == "en" ? " " : " \xE2\x80\x93 ";
    EXPECT_EQ(title, "Lumivo Update (Sample Game)" + separator + titleWord) << log;
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find(text), std::string::npos) << log;
    EXPECT_TRUE(test.Started().empty());
}

// Over plain http, and over https with the bundle's CA bundle; a server certificate from an
// unknown authority, or a CA bundle the bundle lacks, ends in the error dialog with nothing
// installed or started.
TEST_F(UpdaterEndToEndTest, InstallsAndLaunchesTheDownloadManagerOverHttpOrHttps) {
    struct Case {
        const char* name;
        const char* certificate;  // of the https fronts; nullptr: plain http
        bool caBundleInResources;
        std::string error;   // the dialog's text; empty: installed and launched
        std::string logged;  // what the updater's output says as well
    };
    const std::vector<Case> cases = {
        {"http", nullptr, true, "", ""},
        {"https", "good", true, "", ""},
        {"https, a certificate from an unknown authority", "unknown-authority", true,
         "Internet connection not established. Check the Internet connection and please try "
         "again.",
         ""},
        {"https, the CA bundle named but not in the resources", "good", false,
         "Lumivo Update (Sample Game) could not be launched.",
         "com.veltranetech.qrn.CaBundle names " + (dir_ / "Lumivo Updater.app") +
             "/Contents/Resources/ca.pem, which is not a readable file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.certificate && !testing::Nginx::Installed()) GTEST_SKIP() << "no nginx";
        ServeThroughHttps(c.certificate);
        if (HasFatalFailure()) return;
        fs::remove_all(dir_ / "data");
        fs::remove(dir_ / "started.txt");
        Publish("veltrane", "lumivo-dm", "lumivo-update.tar.gz", dir_ / "dm");
        Publish("partner1", "blue-skin", "skin.ini", dir_ / "skin");
        Serve();
        // The window lives as long as the transfers: each chunk waits a moment on the nodes, so
        // that the checks below, a window search every 50 ms, find it before it closes.
        testing::FaultPlan slow;
        slow.headerDelay = 700ms;
        for (auto& node : nodes_) node->SetFaultPlan(slow);
        const std::string exe = InstallBundle("lumivo-dm", publicKey_, c.caBundleInResources);
        // The new version takes the earlier one's place as a whole.
        const std::string previous = WritePreviousInstall();
        ClearRequests();
        if (!c.error.empty()) {
            ExpectErrorDialog(*this, exe, "en", "Error", c.error);
            EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
            EXPECT_EQ(PreviousInstall(), previous);
            // Nothing passed the handshake, or nothing was asked at all.
            EXPECT_EQ(RequestsSeen(), 0u);
            continue;
        }
        bool windowSeen = false;
        const int status = RunUpdater(exe, "en", [&] {
            if (FindWindow("Lumivo Update (Sample Game)").empty()) return false;
            windowSeen = true;
            xvfb_.Screenshot(dir_.Path() + "/../qrn-updater-window.png");
            return true;
        });
        EXPECT_EQ(status, 0) << dir_.Read("updater.log");
        EXPECT_TRUE(windowSeen);
        // Behind the fronts every request came through one of them, over https.
        EXPECT_NE(RequestsSeen(), 0u);
        EXPECT_EQ(RequestsOverHttps(), c.certificate ? RequestsSeen() : 0u);
        const std::string installed = dir_ / "data/Marrick/Lumivo Update/ZRV";
        EXPECT_EQ(dir_.Read("data/Marrick/Lumivo Update/ZRV/Lumivo Update.app/Contents/MacOS/"
                            "lumivo-update"),
                  dir_.Read("build/Lumivo Update.app/Contents/MacOS/lumivo-update"));
        EXPECT_FALSE(fs::exists(installed + "/Lumivo Update.app/Contents/Resources/old-only.txt"));
        EXPECT_EQ(dir_.Read("data/Marrick/Lumivo Update/ZRV/data.bin"), std::string(300000, 'd'));
        EXPECT_EQ(dir_.Read("data/Marrick/Lumivo Update/ZRV/Lumivo Update.app/Contents/Resources/"
                            "blue-skin/skin.ini"),
                  "skin = blue\n");
        // The launcher runs detached; give it a moment to write its arguments.
        for (int i = 0; i < 100 && dir_.Read("started.txt").empty(); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(dir_.Read("started.txt"),
                  "-host\n" + HostOf(std::size(nodes_)) +
                      "\n-id\npartner1\n-package\nsample-game\n-name\nSample Game\n-folder\n"
                      "Sample's Folder\n-skin\nblue-skin/skin.ini\n");
    }
}

TEST_F(UpdaterEndToEndTest, MissingPackageShowsTheTranslatedErrorDialog) {
    Publish("partner1", "blue-skin", "skin.ini", dir_ / "skin");
    Serve();
    ExpectErrorDialog(*this, InstallBundle("no-such-package"), "de", "Fehler",
                      "Ein unerwarteter Fehler ist aufgetreten.");
}

TEST_F(UpdaterEndToEndTest, UnwritableInstallFolderShowsTheFileAccessText) {
    Publish("veltrane", "lumivo-dm", "lumivo-update.tar.gz", dir_ / "dm");
    Publish("partner1", "blue-skin", "skin.ini", dir_ / "skin");
    Serve();
    // A file where the install folder's parent should be: no account can create the folder.
    dir_.Write("data/Marrick", "not a folder");
    ExpectErrorDialog(*this, InstallBundle("lumivo-dm"), "fr", "Erreur",
                      "Probl\xC3\xA8me d\xE2\x80\x99\xC3\xA9"
                      "criture sur le stockage.");
}

TEST_F(UpdaterEndToEndTest, LaunchFailureShowsTheLaunchErrorText) {
    // An archive without the application: unpacking succeeds, the launch cannot.
    ASSERT_EQ(ShellOutput("tar -C '" + (dir_ / "skin") + "' -czf '" +
                          (dir_ / "dm/lumivo-update.tar.gz") + "' skin.ini && echo ok"),
              "ok");
    Publish("veltrane", "lumivo-dm", "lumivo-update.tar.gz", dir_ / "dm");
    Publish("partner1", "blue-skin", "skin.ini", dir_ / "skin");
    Serve();
    ExpectErrorDialog(*this, InstallBundle("lumivo-dm"), "sv", "Fel",
                      "Lumivo Update (Sample Game) kunde inte startas.");
}

TEST_F(UpdaterEndToEndTest, NothingUnsignedTamperedOrBrokenIsUnpackedOrLaunched) {
    publish::SigningKey::Generate(dir_ / "attacker.key");
    // The attacker's program, packed under the same name; the manifest it serves has checksums
    // and sizes that match these bytes.
    dir_.Write("evil/payload.sh", "#!/bin/sh\necho owned\n");
    ASSERT_EQ(ShellOutput("tar -C '" + (dir_ / "evil") + "' -czf '" +
                          (dir_ / "evil/lumivo-update.tar.gz") + "' payload.sh && echo ok"),
              "ok");
    fs::remove(dir_ / "evil/payload.sh");
    // The publisher's own archive cut short: signed, delivered intact, and still tar fails.
    const std::string archive = dir_.Read("dm/lumivo-update.tar.gz");
    dir_.Write("broken/lumivo-update.tar.gz", archive.substr(0, archive.size() / 2));
    const std::string unexpected =
        "An unexpected error occurred. For more information please visit";
    const std::string notLaunched = "Lumivo Update (Sample Game) could not be launched.";
    struct Case {
        const char* name;
        std::string source;     // what the download manager package is made from
        std::string keyFile;    // that signs it
        std::string bundleKey;  // what the property list trusts
        std::string text;
        bool fetches;   // whether the updater asks the nodes for anything
        bool previous;  // an earlier version is installed
    };
    const std::vector<Case> cases = {
        {"run file replaced, signed with another key", dir_ / "evil", "attacker.key", publicKey_,
         unexpected, true, false},
        {"unsigned package", dir_ / "dm", "", publicKey_, unexpected, true, false},
        {"property list key that is not base64", dir_ / "dm", "publisher.key", "not*base64",
         notLaunched, false, false},
        {"no key in the property list", dir_ / "dm", "publisher.key", "", notLaunched, false,
         false},
        {"no key, over an earlier install", dir_ / "dm", "publisher.key", "", notLaunched, false,
         true},
        {"signed archive that tar cannot unpack, over an earlier install", dir_ / "broken",
         "publisher.key", publicKey_, notLaunched, true, true},
    };
    Publish("partner1", "blue-skin", "skin.ini", dir_ / "skin");
    Serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "data");
        fs::remove(dir_ / "started.txt");
        const std::string previous = c.previous ? WritePreviousInstall() : "";
        Publish("veltrane", "lumivo-dm", "lumivo-update.tar.gz", c.source, c.keyFile);
        ClearRequests();
        // The dialog shows, and nothing is started: neither the download nor an earlier version.
        ExpectErrorDialog(*this, InstallBundle("lumivo-dm", c.bundleKey), "en", "Error", c.text);
        EXPECT_EQ(RequestsSeen() != 0, c.fetches);
        const std::string bundle = "data/Marrick/Lumivo Update/ZRV/Lumivo Update.app/Contents";
        if (c.previous) {
            EXPECT_EQ(PreviousInstall(), previous);
        } else {
            // The skin lands inside the bundle folder; the program itself must not.
            EXPECT_FALSE(fs::exists(dir_ / (bundle + "/MacOS")));
        }
        EXPECT_FALSE(fs::exists(dir_ / "data/Marrick/Lumivo Update/ZRV/payload.sh"));
    }
}

}  // namespace
}  // namespace qrn::updater
