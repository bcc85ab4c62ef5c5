/*
 * Checks how a list of arguments becomes a CommandLine, which lists are refused with UsageError,
 * and whether the manual page agrees with the help text. The parsing tests hand arguments straight
 * to ParseCommandLine and compare the fields that come back; one goes on to merge parsed settings
 * into stored ones with MergeFrom. The last test takes its expectations from UsageText, ErrorName
 * and ExitCodeFor and looks for them in the page that ReadSource loads. It therefore needs the
 * source tree and groff at run time. The tests share only constants, so their order does not
 * matter.
 */
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qrn/testing/ChildProcess.h"

#include "CommandLine.h"
#include "ErrorText.h"

namespace qrn::cli {
namespace {

// 32 lowercase hex digits. The same digits in upper case are refused as an id further down.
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
    // An option left out leaves its field empty instead of failing; --version is not among the
    // required ones.
    EXPECT_EQ(line.version, "");
    EXPECT_EQ(line.settings.threads, 8u);
    // --public-key may be repeated: the keys add up in the order given, and a later one does not
    // replace an earlier one.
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
        {"get", "--host", "ftp://h", "--partner", "P", "--package", "K", "--dest", "d"},
        {"get", "--host", "https://", "--partner", "P", "--package", "K", "--dest", "d"},
        {"get", "--host", "https://h/p", "--partner", "P", "--package", "K", "--dest", "d"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", "--ca-file",
         "/nonexistent/ca.pem"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", "--ca-file", "/"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", "--threads", "0"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", "--max-nodes",
         "0"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", "--max-validity",
         "0"},
        {"get", "--host", "h", "--partner", "P", "--package", "K", "--dest", "d", "--max-validity",
         "3651"},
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
        // The type matters as well: any other exception fails the case, just as no exception does.
        EXPECT_THROW(ParseCommandLine(args), UsageError);
    }
}

TEST(CommandLineTest, HostMayNameItsScheme) {
    struct Case {
        const char* given;
        const char* host;
        const char* scheme;  // empty: not given
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1:8443", "127.0.0.1:8443", ""},
                                           {"https://127.0.0.1:8443", "127.0.0.1:8443", "https"},
                                           {"HTTPS://cdn.example", "cdn.example", "https"},
                                           {"http://cdn.example:80", "cdn.example:80", "http"}}) {
        SCOPED_TRACE(c.given);
        const CommandLine line = ParseCommandLine(
            {"get", "--host", c.given, "--partner", "P", "--package", "K", "--dest", "d"});
        EXPECT_EQ(line.settings.host, c.host);
        EXPECT_EQ(line.settings.urlScheme, c.scheme);
    }
    // Caught by hand because EXPECT_THROW would check the type but not the message.
    try {
        ParseCommandLine(
            {"get", "--host", "ftp://h", "--partner", "P", "--package", "K", "--dest", "d"});
        ADD_FAILURE() << "ftp accepted";
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(),
                     "--host: the scheme \"ftp\" is not supported; use http:// or https://");
    }
}

TEST(CommandLineTest, CaFileIsKeptAbsoluteAndASchemeOnlyWhenGiven) {
    // The path has to exist on the machine running the test, since ParseCommandLine refuses a
    // --ca-file that is missing.
    const CommandLine line = ParseCommandLine({"resume", kId, "--ca-file", "/etc/hostname"});
    EXPECT_EQ(line.settings.caFile, "/etc/hostname");
    ClientSettings stored;
    stored.host = "cdn.example";
    stored.urlScheme = "https";
    stored.caFile = "/etc/ssl/ca.pem";
    // A host given again without its scheme keeps https: a resume never falls back to http
    // unless asked to.
    stored.MergeFrom(ParseCommandLine({"resume", kId, "--host", "other.example"}).settings);
    EXPECT_EQ(stored.host, "other.example");
    EXPECT_EQ(stored.urlScheme, "https");
    // The second command line named no CA file, and merging must not wipe the stored one with that
    // empty value.
    EXPECT_EQ(stored.caFile, "/etc/ssl/ca.pem");
    stored.MergeFrom(ParseCommandLine({"resume", kId, "--host", "http://other.example"}).settings);
    EXPECT_EQ(stored.urlScheme, "http");
    EXPECT_NE(UsageText().find("--ca-file PATH"), std::string::npos);
}

TEST(CommandLineTest, TakesATransferIdWhereACommandNeedsOne) {
    EXPECT_EQ(ParseCommandLine({"resume", kId}).transferId, kId);
    const CommandLine cancel = ParseCommandLine({"cancel", kId, "--delete"});
    EXPECT_TRUE(cancel.deleteFiles);
    // The id is optional for status and comes back empty, whereas resume without one is refused.
    EXPECT_EQ(ParseCommandLine({"status"}).transferId, "");
    EXPECT_TRUE(ParseCommandLine({"status", kId, "--json"}).json);
    EXPECT_EQ(ParseCommandLine({"--help"}).command, "help");
}

// A file that cannot be opened yields an empty string, not an error, so callers must check for
// that.
std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(QRN_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The manual page says what --help says: every option, and every exit status with its name.
TEST(CommandLineTest, TheManualPageListsEveryOptionAndExitStatus) {
    const std::string page = ReadSource("tools/qrn/qrn.1");
    ASSERT_FALSE(page.empty());
    std::string roff = page;
    // Roff source writes a literal hyphen as backslash and hyphen, so "\-\-host" has to become
    // "--host" before options can be found. Each pass removes one backslash, which is why the loop
    // ends.
    for (std::size_t at; (at = roff.find("\\-")) != std::string::npos;) roff.replace(at, 2, "-");
    const std::string usage = UsageText();
    const std::regex option("--[a-z][a-z-]*");
    std::set<std::string> options;
    // The iterator refers to both usage and option, so these must stay named variables that
    // outlive the loop.
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it) {
        options.insert(it->str());
    }
    // Without a minimum, a pattern that matched nothing would leave the set empty and the next
    // loop would pass without checking anything.
    EXPECT_GT(options.size(), 15u);
    for (const auto& name : options) EXPECT_NE(roff.find(name), std::string::npos) << name;
    // No error past the last one listed.
    EXPECT_EQ(ErrorName(static_cast<TransferError>(kLastTransferError + 1)).rfind("Error", 0), 0u);
    for (int number = 1; number <= kLastTransferError; ++number) {
        const auto error = static_cast<TransferError>(number);
        // rfind with position 0 tests for a prefix. Numbers without a name of their own get one
        // starting with "Error", so gaps in the numbering are skipped.
        if (ErrorName(error).rfind("Error", 0) == 0) continue;
        // Searched in page, not roff, as this is raw markup: for status 12, a line ".B 12"
        // followed by a line starting with the error's name and a colon.
        const std::string entry =
            ".B " + std::to_string(ExitCodeFor(error)) + "\n" + ErrorName(error) + ":";
        EXPECT_NE(page.find(entry), std::string::npos) << entry;
        EXPECT_NE(usage.find(std::to_string(ExitCodeFor(error)) + "   " + ErrorName(error)),
                  std::string::npos)
            << ErrorName(error);
    }
    // Both pages format without a warning.
    for (const char* path : {"tools/qrn/qrn.1", "tools/qrn-pack/qrn-pack.1"}) {
        // -z discards the formatted output and -ww turns on all warnings, so only complaints are
        // left to look at.
        const auto result = testing::RunToEnd(
            "/usr/bin/groff", {"-man", "-ww", "-z", "-Tutf8", std::string(QRN_SOURCE_DIR) + "/" + path},
            {});
        EXPECT_EQ(result.exitCode, 0) << path;
        // groff can warn and still exit with 0, so the exit code alone would not show a warning.
        EXPECT_EQ(result.err, "") << path;
    }
}

}  // namespace
}  // namespace qrn::cli
