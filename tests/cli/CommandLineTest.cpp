#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLine.h"

namespace qrn::cli {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
// Two Ed25519 public keys as base64 of 32 bytes.
const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "//////////////////////////////////////////8=";

TEST(CommandLineTest, ParsesTheBenchmarkCommandLine) {
    const CommandLine line = ParseCommandLine({"get", "--host", "127.0.0.1:8080", "--partner", "P",
                                               "--package", "K", "--dest", "/tmp/d", "--threads",
                                               "8", "--public-key", kKeyA, "--public-key", kKeyB});
    EXPECT_EQ(line.command, "get");
    EXPECT_EQ(line.settings.host, "127.0.0.1:8080");
    EXPECT_EQ(line.partner, "P");
    EXPECT_EQ(line.package, "K");
    EXPECT_EQ(line.dest, "/tmp/d");
    EXPECT_EQ(line.version, "");
    EXPECT_EQ(line.settings.threads, 8u);
    EXPECT_EQ(line.settings.publicKeys, (std::vector<std::string>{kKeyA, kKeyB}));
    EXPECT_FALSE(line.settings.allowDowngrade);
}

TEST(CommandLineTest, RefusesWhatCannotRun) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"fetch"},
        {"get", "--partner", "P", "--package", "K", "--dest", "d"},  // no host
        {"get", "--host", "h", "--partner", "P", "--package", "K"},  // no dest
        {"get", "--host", "http://h/", "--partner", "P", "--package", "K", "--dest", "d"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", "--threads", "0"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", "--delete"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", kId},
        {"resume"},
        {"resume", kId, kId},
        {"resume", "../../etc/passwd"},
        {"resume", "0123456789ABCDEF0123456789ABCDEF"},
        {"cancel", kId, "--json"},
        {"status", "--dest", "d"},
        {"get", "--hos", "h"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_THROW(ParseCommandLine(args), UsageError);
    }
}

TEST(CommandLineTest, TakesATransferIdWhereACommandNeedsOne) {
    EXPECT_EQ(ParseCommandLine({"resume", kId}).transferId, kId);
    const CommandLine cancel = ParseCommandLine({"cancel", kId, "--delete"});
    EXPECT_TRUE(cancel.deleteFiles);
    EXPECT_EQ(ParseCommandLine({"status"}).transferId, "");
    EXPECT_TRUE(ParseCommandLine({"status", kId, "--json"}).json);
    EXPECT_EQ(ParseCommandLine({"--help"}).command, "help");
}

}  // namespace
}  // namespace qrn::cli
