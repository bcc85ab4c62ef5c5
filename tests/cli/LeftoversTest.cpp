#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <signal.h>

#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;

// What `qrn` runs killed with SIGKILL leave in the client's folder, and the next run that
// cleans it up: never a file of a transfer that a live process holds, nor what a stored
// transfer needs for its resume.
class LeftoversTest : public ServiceFixture {
protected:
    std::map<std::string, std::string> Env() const { return {{"QRN_HOME", home.Path()}}; }
    std::vector<std::string> GetArgs(const TestNode& host, const std::string& package,
                                     const std::string& folder) const {
        return {"get",       "--host",  "127.0.0.1:" + std::to_string(host.Port()),
                "--partner", "partner", "--package",
                package,     "--dest",  folder};
    }
    // The id of the transfer whose settings file appears first below the client's folder.
    std::string NewSettings(ChildProcess& child, const std::vector<std::string>& known) const {
        std::string id;
        child.ReadUntil(
            [&] {
                boost::system::error_code error;
                for (fs::directory_iterator it(home / "settings", error), end; !error && it != end;
                     it.increment(error)) {
                    if (it->path().extension() == ".json" &&
                        std::find(known.begin(), known.end(), it->path().stem().string()) ==
                            known.end()) {
                        id = it->path().stem().string();
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        return id;
    }

    TempDir home;
};

TEST_F(LeftoversTest, AStartCleansWhatKilledRunsLeftAndKeepsWhatOthersHold) {
    PublishedPackage package;
    package.files = {{"a.bin", PatternBytes(5000, 3)}};
    Publish(package);
    // A manifest host that never answers: runs stay initializing, their settings written and
    // their record not yet.
    TestNode stalled;
    FaultPlan never;
    never.headerDelay = std::chrono::minutes(5);
    stalled.SetFaultPlan(never);

    // Killed while initializing: settings and lock with no stored transfer behind them.
    ChildProcess killed(QRN_CLI_PATH, GetArgs(stalled, "package", dest / "killed"), Env());
    const std::string orphan = NewSettings(killed, {});
    ASSERT_EQ(orphan.size(), 32u) << killed.Err();
    killed.Signal(SIGKILL);
    killed.Wait();
    // Alive and holding its transfer while the next run cleans up.
    ChildProcess alive(QRN_CLI_PATH, GetArgs(stalled, "package", dest / "alive"), Env());
    const std::string held = NewSettings(alive, {orphan});
    ASSERT_EQ(held.size(), 32u) << alive.Err();

    // Killed between writing a record aside and renaming it, and while replacing settings.
    const std::string stored(32, 'a');
    home.Write("transfers/" + orphan + ".json.0123456789abcdef.tmp", "{\"tra");
    home.Write("settings/" + orphan + ".json.tmp", "{\"ho");
    // A stored transfer, killed after its start: its settings are what its resume needs.
    home.Write("transfers/" + stored + ".json", "{}");
    home.Write("settings/" + stored + ".json", "{\"host\":\"h\",\"publicKeys\":[]}");
    home.Write("transfers/" + stored + ".json.fedcba9876543210.tmp", "{");
    // Not the client's: left alone.
    home.Write("settings/notes.txt", "mine");

    const RunResult got =
        RunToEnd(QRN_CLI_PATH, GetArgs(*manifestNode, "package", dest / "good"), Env());
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;

    struct Expectation {
        std::string path;
        bool kept;
    };
    const std::vector<Expectation> expectations = {
        {"settings/" + orphan + ".json", false},
        {"settings/" + orphan + ".lock", false},
        {"settings/" + orphan + ".json.tmp", false},
        {"transfers/" + orphan + ".json.0123456789abcdef.tmp", false},
        {"transfers/" + stored + ".json.fedcba9876543210.tmp", false},
        {"settings/" + held + ".json", true},
        {"settings/" + held + ".lock", true},
        {"transfers/" + stored + ".json", true},
        {"settings/" + stored + ".json", true},
        {"settings/notes.txt", true},
    };
    for (const auto& e : expectations) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(fs::exists(home / e.path), e.kept);
    }
    // The live run still holds its transfer.
    const RunResult resumed = RunToEnd(QRN_CLI_PATH, {"resume", held}, Env());
    EXPECT_NE(resumed.err.find("is running in another qrn process"), std::string::npos)
        << resumed.err;
}

}  // namespace
}  // namespace qrn::testing
