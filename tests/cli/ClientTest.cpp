#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <signal.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ProgressLine.h"
#include "ServiceFixture.h"

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;
using cli::FormatBytes;

// The client against the fixture's manifest node and content nodes, with its own folder.
class ClientTest : public ServiceFixture {
protected:
    std::map<std::string, std::string> Env() const { return {{"QRN_HOME", home.Path()}}; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(manifestNode->Port()); }

    std::vector<std::string> GetArgs(const TestPackage& package, const std::string& destPath) {
        return {"get",       "--host",          Host(),   "--partner", package.partnerId,
                "--package", package.packageId, "--dest", destPath,    "--threads",
                "4"};
    }
    RunResult Run(const std::vector<std::string>& args) const {
        return RunToEnd(QRN_CLI_PATH, args, Env());
    }

    TempDir home;
};

TEST_F(ClientTest, GetCompletesWritesEveryFileAndPrintsPlainLinesOffATerminal) {
    const TestPackage package = StandardPackage();
    Publish(package);
    const RunResult result = Run(GetArgs(package, dest / "into/new folder"));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    ExpectDelivered(package, dest / "into/new folder");
    EXPECT_NE(result.out.find("completed transfer"), std::string::npos) << result.out;
    // Off a terminal: whole lines, no carriage returns or escape sequences, the last at 100%.
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    EXPECT_NE(result.out.find("\n100.0%  " + FormatBytes(package.TotalBytes()) + " / " +
                              FormatBytes(package.TotalBytes())),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(result.err.empty()) << result.err;
    // A completed transfer leaves nothing to resume.
    const RunResult status = Run({"status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out, "");
}

}  // namespace
}  // namespace qrn::testing
