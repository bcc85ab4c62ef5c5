#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;

// Two versions of one package, same paths, other bytes: two transfers into one folder at once
// would leave a file of chunks from both.
class OneDestinationTest : public ServiceFixture {
protected:
    std::map<std::string, std::string> Env() const { return {{"QRN_HOME", home.Path()}}; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(manifestNode->Port()); }
    std::vector<std::string> Args(const std::string& command, const std::string& version) const {
        return {command,     "--host", Host(),   "--partner", "partner",   "--package", "package",
                "--version", version,  "--dest", dest.Path(), "--threads", "2"};
    }
    static PublishedPackage Version(const std::string& version, unsigned seed) {
        PublishedPackage package;
        package.versionId = version;
        package.files = {{"data/big.bin", PatternBytes(32 * 16 * 1024, seed)},
                         {"small.bin", PatternBytes(3000, seed + 1)}};
        return package;
    }

    TempDir home;
};

TEST_F(OneDestinationTest, ASecondTransferIntoTheFolderIsRefusedAndTheFirstDeliversItsOwn) {
    const PublishedPackage one = Version("1.0", 11);
    const PublishedPackage two = Version("2.0", 23);
    Publish(one);
    Publish(two);
    // Slow enough that the second get comes while the first writes.
    FaultPlan slow;
    slow.trickleBytesPerSecond = 48 * 1024;
    for (auto& node : nodes) node->SetFaultPlan(slow);

    ChildProcess first(QRN_CLI_PATH, Args("get", "1.0"), Env());
    // The first has started: its chunks are being asked for.
    ASSERT_TRUE(first.ReadUntil([&] { return TotalChunkRequests() > 0; })) << first.Err();
    const int firstRequests = TotalChunkRequests();

    const RunResult second = RunToEnd(QRN_CLI_PATH, Args("get", "2.0"), Env());
    EXPECT_EQ(second.exitCode, 41) << second.out << second.err;
    EXPECT_NE(second.err.find("qrn: DestinationInUse (31): the destination folder " + dest.Path() +
                              " is being written by another transfer"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("completed"), std::string::npos) << second.out;

    for (auto& node : nodes) node->SetFaultPlan({});
    ASSERT_EQ(first.Wait(), 0) << first.Out() << first.Err();
    ExpectDelivered(one, dest.Path());
    EXPECT_GE(TotalChunkRequests(), firstRequests);
    // The refused get asked for no chunk of its version.
    for (const auto& node : nodes) {
        for (const auto& request : node->Requests()) {
            EXPECT_EQ(request.path.find("/2.0/"), std::string::npos) << request.path;
        }
    }
    EXPECT_EQ(RunToEnd(QRN_CLI_PATH, Args("verify", "1.0"), Env()).exitCode, 0);

    // Once the first is done the folder is free again.
    const RunResult after = RunToEnd(QRN_CLI_PATH, Args("get", "2.0"), Env());
    EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
    ExpectDelivered(two, dest.Path());
}

}  // namespace
}  // namespace qrn::testing
