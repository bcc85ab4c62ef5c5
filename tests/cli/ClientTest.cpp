/*
 * Runs the built command-line programs as child processes against local test nodes and judges them
 * by exit code, output, files on disk and the requests the nodes recorded. The fixture gives each
 * test a client folder and a destination of its own, and transfer records in the client folder tie
 * separate runs together: one process is suspended by a signal, later ones list, resume or cancel
 * what it stored. To stop a transfer at a known stage, tests slow the nodes down, wait for chunks
 * on disk or for a request to arrive, and only then send the signal. Fault plans stay on a node
 * until replaced, so a test that resumes has to lift them first.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "qrn/events/LibraryVersion.h"
#include "qrn/publish/Signing.h"
#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/Files.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

#include "ProgressLine.h"

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;
using cli::FormatBytes;

// The client against the fixture's manifest node and content nodes, with its own folder.
class ClientTest : public ServiceFixture {
protected:
    // Points the client at the test's own folder, so records are shared between the runs of one
    // test but not with other tests or the user's real data.
    std::map<std::string, std::string> Env() const { return {{"QRN_HOME", home.Path()}}; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(manifestNode->Port()); }

    // Ends with a complete option and value, so callers can append further options to the result.
    std::vector<std::string> GetArgs(const PublishedPackage& package, const std::string& destPath) {
        return {"get",       "--host",          Host(),   "--partner", package.partnerId,
                "--package", package.packageId, "--dest", destPath,    "--threads",
                "4"};
    }
    // Blocks until the program has ended, so it suits commands that finish by themselves. A run
    // that needs a signal goes through ChildProcess instead.
    RunResult Run(const std::vector<std::string>& args) const {
        return RunToEnd(QRN_CLI_PATH, args, Env());
    }

    // One file of 64 chunks, served slowly enough by every node (one chunk a second on each
    // connection) that a signal finds the transfer midway.
    static PublishedPackage SlowPackage() {
        // The file holds 64 * 16 * 1024 bytes, which is 1 MiB. The package itself carries no
        // speed: the transfer is slow only once SetTrickle has been called.
        PublishedPackage package;
        package.packageId = "slow";
        package.files = {{"data/big.bin", PatternBytes(64 * 16 * 1024, 7)}};
        return package;
    }
    // Replaces the whole fault plan of each node in the list, so other faults set there are lost.
    // The tests pass 0 to get full speed back.
    void SetTrickle(std::uint64_t bytesPerSecond) {
        FaultPlan plan;
        plan.trickleBytesPerSecond = bytesPerSecond;
        for (auto& node : nodes) node->SetFaultPlan(plan);
    }

    // Chunks of `file` whose bytes below `folder` are already the package's.
    static std::set<std::uint64_t> ChunksOnDisk(const PublishedPackage& package,
                                                const std::string& file,
                                                const std::string& folder) {
        // Stays empty when the package has no such file; the loop below then finds no chunk and
        // the result is an empty set.
        std::string bytes;
        for (const auto& [path, content] : package.files) {
            if (path == file) bytes = content;
        }
        // A file that does not exist yet reads as empty, so this can be polled from the moment the
        // client is started.
        std::ifstream in(folder + "/" + file, std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        const std::string disk = read.str();
        std::set<std::uint64_t> chunks;
        // A chunk counts only when all its bytes are present and right, so one that is half
        // written is left out. With chunks of 16384 bytes, a match at offset 32768 is recorded as
        // chunk 2.
        for (std::uint64_t offset = 0; offset < bytes.size(); offset += package.chunkSize) {
            // The last chunk of a file may be shorter than the rest, so its size is cut to what
            // remains.
            const std::uint64_t size =
                std::min<std::uint64_t>(package.chunkSize, bytes.size() - offset);
            // The length is tested first because compare throws when the offset lies beyond the
            // end of the string, as it would with a file that is still growing.
            if (disk.size() >= offset + size &&
                disk.compare(offset, size, bytes, offset, size) == 0) {
                chunks.insert(offset / package.chunkSize);
            }
        }
        return chunks;
    }

    // Starts `get` of the slow package, waits until `minChunks` chunks are on disk, sends
    // `signal` and returns the transfer id the client printed (empty on failure).
    std::string SuspendMidway(const PublishedPackage& package, std::size_t minChunks,
                              int signal = SIGINT, std::string folder = "",
                              std::map<std::string, std::string> env = {}) {
        // The empty defaults stand for the fixture's own folder and environment; a default
        // argument cannot refer to a non-static member, so they are filled in here.
        if (folder.empty()) folder = dest.Path();
        if (env.empty()) env = Env();
        // The nodes are still slow when this function returns. A caller that goes on to resume
        // sets the trickle to 0 first, or waits at the reduced speed.
        SetTrickle(16 * 1024);
        ChildProcess child(QRN_CLI_PATH, GetArgs(package, folder), env);
        // Progress is judged by the file's content and not by the printed output, so the signal is
        // sent only when there is something on disk to resume from.
        const bool midway = child.ReadUntil(
            [&] { return ChunksOnDisk(package, "data/big.bin", folder).size() >= minChunks; });
        EXPECT_TRUE(midway) << child.Out() << child.Err();
        child.Signal(signal);
        // 130 is the shell's code for an interrupt, 128 plus signal number 2. The client is
        // expected to use it for SIGTERM as well.
        EXPECT_EQ(child.Wait(), 130) << child.Out() << child.Err();
        const std::string& out = child.Out();
        const auto at = out.find("continue it with: qrn resume ");
        EXPECT_NE(at, std::string::npos) << out << child.Err();
        // EXPECT_NE records the failure but lets the function run on. Without this return, npos +
        // 29 would wrap round to 28 and an unrelated piece of the output would pass for an id.
        if (at == std::string::npos) return "";
        // The phrase searched for is 29 characters long, and the id behind it has 32.
        const std::string id = out.substr(at + 29, 32);
        EXPECT_NE(out.find("suspended transfer " + id + "\n"), std::string::npos) << out;
        return id;
    }

    TempDir home;
};

// The chunk index of each chunk request the nodes received.
std::vector<std::uint64_t> RequestedChunks(const std::vector<std::unique_ptr<TestNode>>& nodes,
                                           std::uint64_t chunkSize) {
    std::vector<std::uint64_t> chunks;
    for (const auto& node : nodes) {
        for (const auto& request : node->Requests()) {
            // rfind with position 0 matches only at the start of the path, so this keeps downloads
            // of package content and leaves out other requests to the same nodes.
            if (request.method != "GET" || request.path.rfind("/packages/", 0) != 0) continue;
            const auto eq = request.range.find('=');
            if (eq == std::string::npos) continue;
            // stoull stops at the dash, so "bytes=32768-49151" gives 32768, which is chunk 2 with
            // chunks of 16384 bytes. Only the start of a range is counted, and a chunk requested
            // twice appears twice.
            chunks.push_back(std::stoull(request.range.substr(eq + 1)) / chunkSize);
        }
    }
    return chunks;
}

// Every regular file below `folder`, relative to it.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> files;
    // A folder that was never made gives an empty set; the iterator would throw on it.
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (fs::is_regular_file(entry.status())) {
            files.insert(entry.path().lexically_relative(folder).string());
        }
    }
    return files;
}

TEST_F(ClientTest, GetCompletesWritesEveryFileAndPrintsPlainLinesOffATerminal) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    TempDir logs;
    // Neither level of this destination exists yet, and the name contains a space, so the client
    // has to make both folders and keep the path in one piece.
    std::vector<std::string> args = GetArgs(package, dest / "into/new folder");
    args.insert(args.end(), {"--log-dir", logs.Path()});
    const RunResult result = Run(args);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // The library's log lines go to the folder given, not to the client's own; the client
    // ends its process without taking the library apart, and the last lines are there too.
    const std::set<std::string> logFiles = FilesIn(logs.Path());
    // Has to stop the test on failure, because the next statement dereferences the first element.
    ASSERT_EQ(logFiles.size(), 1u) << ::testing::PrintToString(logFiles);
    const std::string lines = ReadFile(logs / *logFiles.begin());
    for (const char* last : {"\"name\":\"TransferPackageWork\"", "\"event\":\"Complete\""}) {
        EXPECT_NE(lines.find(last), std::string::npos) << last;
    }
    ExpectDelivered(package, dest / "into/new folder");
    EXPECT_NE(result.out.find("completed transfer"), std::string::npos) << result.out;
    // Off a terminal: whole lines, no carriage returns or escape sequences, the last at 100%.
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    // The leading newline makes sure the 100% line starts a line of its own and is not the tail of
    // some longer text.
    EXPECT_NE(result.out.find("\n100.0%  " + FormatBytes(package.TotalBytes()) + " / " +
                              FormatBytes(package.TotalBytes())),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(result.err.empty()) << result.err;
    // A completed transfer leaves nothing to resume.
    const RunResult status = Run({"status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out, "");
    // Neither run wrote a log in the client's folder: one had its own, the other only looked.
    EXPECT_FALSE(fs::exists(home / "logs") && !fs::is_empty(home / "logs"));
}

TEST_F(ClientTest, AFirstRunMakesAPrivateDataFolderLogsFromItsFirstLineAndKeepsNoRecord) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    // A home where not even ~/.local exists, and no folder given for the client.
    TempDir user;
    // Sets all three variables that could decide the location, so that the test's environment
    // cannot leak in; the client is then expected below HOME, in .local/share/qrn-cli.
    const std::map<std::string, std::string> env = {
        {"HOME", user.Path()}, {"XDG_DATA_HOME", ""}, {"QRN_HOME", ""}};
    const RunResult get = RunToEnd(QRN_CLI_PATH, GetArgs(package, dest.Path()), env);
    ASSERT_EQ(get.exitCode, 0) << get.out << get.err;
    ExpectDelivered(package, dest.Path());
    // The permissions must equal owner_all, mode 0700, exactly, so a single bit for the group or
    // others fails the test.
    for (const std::string& made : {user / ".local", user / ".local/share"}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(fs::status(made).permissions(), fs::owner_all);
    }
    const std::string client = user / ".local/share/qrn-cli";
    std::vector<std::string> logs;
    for (const auto& file : FilesIn(client)) {
        if (file.rfind("logs/Log.", 0) == 0) logs.push_back(file);
    }
    ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(FilesIn(client));
    // The service's opening line is there (lines of the pool may come in any order).
    std::ifstream log(client + "/" + logs.front());
    std::ostringstream lines;
    lines << log.rdbuf();
    EXPECT_NE(lines.str().find("\"event\":\"ServiceInitialize\""), std::string::npos)
        << lines.str();
    // Completed: nothing is left to resume, neither a record nor the settings to resume with.
    const RunResult status = RunToEnd(QRN_CLI_PATH, {"status"}, env);
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.out, "");
    // Other files, such as the log, may remain. Only paths that begin with transfers/ or settings/
    // would mean that the finished transfer left something behind.
    for (const auto& file : FilesIn(client)) {
        SCOPED_TRACE(file);
        EXPECT_NE(file.rfind("transfers/", 0), 0u);
        EXPECT_NE(file.rfind("settings/", 0), 0u);
    }
}

// A client folder reached through a symbolic link still gets its log and its records (the
// library refuses links below its root), and both are the user's alone.
TEST_F(ClientTest, AHomeReachedThroughALinkKeepsPrivateLogsAndRecords) {
    const PublishedPackage package = SlowPackage();
    Publish(package);
    TempDir base;
    // Only the link's target is made here. The client folder below it is missing, so the client
    // has to create it through the link.
    fs::create_directories(base / "real");
    fs::create_symlink(base / "real", base / "link");
    const std::map<std::string, std::string> env = {{"QRN_HOME", base / "link/client"}};
    const std::string id = SuspendMidway(package, 4, SIGINT, "", env);
    ASSERT_FALSE(id.empty());
    // The files are looked up by the real path, which shows that what the client wrote through the
    // link arrived in the target folder.
    const std::string client = base / "real/client";
    const std::set<std::string> files = FilesIn(client);
    EXPECT_EQ(files.count("transfers/" + id + ".json"), 1u) << ::testing::PrintToString(files);
    std::size_t logs = 0;
    for (const std::string& file : files) {
        if (file.rfind("logs/", 0) != 0 && file.rfind("transfers/", 0) != 0) continue;
        SCOPED_TRACE(file);
        logs += file.rfind("logs/", 0) == 0 ? 1 : 0;
        // Exactly mode 0600. Files outside logs/ and transfers/ were skipped above and are not
        // held to this.
        EXPECT_EQ(fs::status(client + "/" + file).permissions(), fs::owner_read | fs::owner_write);
    }
    // Without this count the loop would also pass if no log had been written at all.
    EXPECT_GE(logs, 1u);
    SetTrickle(0);
    // Needs the same environment as the first run, since the record lies in that client folder and
    // not in the fixture's home.
    const RunResult resumed = RunToEnd(QRN_CLI_PATH, {"resume", id}, env);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    ExpectDelivered(package, dest.Path());
}

TEST_F(ClientTest, OnATerminalTheProgressLineIsRedrawnInPlace) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    // Gives the child a terminal for its output, which is what makes it redraw. The terminal also
    // turns each newline into "\r\n", so the last check below looks for that pair.
    ChildProcess child(QRN_CLI_PATH, GetArgs(package, dest.Path()), Env(), ChildOutput::Terminal());
    ASSERT_EQ(child.Wait(), 0) << child.Out();
    ExpectDelivered(package, dest.Path());
    const std::string& out = child.Out();
    // Each redraw goes back to the start of the line and erases what is left of the old one.
    const std::string last = "\r100.0%  " + FormatBytes(package.TotalBytes()) + " / " +
                             FormatBytes(package.TotalBytes());
    EXPECT_NE(out.find(last), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[K"), std::string::npos) << out;
    // The finished line is closed before the closing message.
    EXPECT_NE(out.find("left\x1b[K\r\ncompleted transfer"), std::string::npos) << out;
}

TEST_F(ClientTest, AnalyticsArePostedOnlyWhenTheirHostsAreGiven) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "hosts given" : "no hosts");
        // Both passes use the same manifest node, so its request list is emptied to keep one pass
        // from being judged by the other's posts.
        manifestNode->ClearRequests();
        // Each pass has its own destination; with a shared one the second would find the files of
        // the first already in place.
        std::vector<std::string> args = GetArgs(package, dest / (configured ? "with" : "without"));
        if (configured) {
            args.insert(args.end(),
                        {"--analytics-events-host", Host(), "--analytics-transfer-host", Host()});
        }
        const RunResult result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        int posts = 0;
        bool completion = false;
        for (const auto& request : manifestNode->Requests()) {
            posts += request.method == "POST";
            // Looks at the body of every request and stays true once one reports completion,
            // wherever it stands in the list.
            completion |= request.body.find("\"status\":\"completed\"") != std::string::npos;
        }
        if (configured) {
            EXPECT_GT(posts, 0);
            // Answered before the client's process ended.
            EXPECT_TRUE(completion);
        } else {
            EXPECT_EQ(posts, 0);
        }
    }
}

struct KeyCase {
    const char* name;
    bool digests;  // the manifest gives the files' digests
    bool signedManifest;
    bool trustedKey;  // --public-key names the key that signed; else another key
    // Ten plus the error number that errorName shows in brackets: ManifestUntrusted (12) ends the
    // process with 22.
    int exitCode;
    // Text expected somewhere in the error output; not looked at when exitCode is 0.
    const char* errorName;
};

TEST_F(ClientTest, WithAPublicKeyOnlyPackagesItsOwnerSignedComplete) {
    TempDir keys;
    // Generate writes the key file and returns the public key in the form that --public-key takes.
    // The Load calls below read the same paths, so both keys have to be generated first.
    const std::string publisherKey = publish::SigningKey::Generate(keys / "publisher.key");
    const std::string otherKey = publish::SigningKey::Generate(keys / "other.key");
    const auto signer =
        std::make_shared<publish::SigningKey>(publish::SigningKey::Load(keys / "publisher.key"));
    const auto otherSigner =
        std::make_shared<publish::SigningKey>(publish::SigningKey::Load(keys / "other.key"));
    const std::vector<KeyCase> cases = {
        {"signed, trusted key", true, true, true, 0, ""},
        {"signed, another key", true, true, false, 22, "ManifestUntrusted (12)"},
        {"unsigned", true, false, true, 21, "ManifestUnsigned (11)"},
        {"signed without digests", false, true, true, 29,
         "ManifestWithoutDigests (19): the signed package manifest lists a file without "
         "digests"},
    };
    // The counter gives every case a package id and a destination folder of its own, so neither a
    // manifest nor files from an earlier case can affect the next one.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublishedPackage package = StandardPackage();
        package.packageId = "keyed" + std::to_string(n++);
        package.digests = c.digests;
        // For the unsigned case manifestSigner is left as StandardPackage set it, so the refusal
        // comes from the missing signature and not from a wrong one.
        if (c.signedManifest) package.manifestSigner = signer;
        // The node list passes, so that the manifest's own refusal shows.
        package.nodeListSigner = c.trustedKey ? signer : otherSigner;
        Publish(package);
        std::vector<std::string> args = GetArgs(package, dest / package.packageId);
        args.insert(args.end(), {"--public-key", c.trustedKey ? publisherKey : otherKey});
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        if (c.exitCode != 0) {
            EXPECT_NE(result.err.find(c.errorName), std::string::npos) << result.err;
        }
    }
}

struct FailureCase {
    const char* name;
    // Changes the package and, where the case needs it, publishes it too. The test does not
    // publish by itself, which is how "absent" stays unknown to the manifest node.
    std::function<void(PublishedPackage&)> arrange;
    int exitCode;
    const char* errorName;
};

TEST_F(ClientTest, AFailedTransferExitsWithTenPlusItsErrorAndSaysWhy) {
    const std::vector<FailureCase> cases = {
        {"package not published", [](PublishedPackage& p) { p.packageId = "absent"; }, 11,
         "PackageUnavailable (1): the package is not available"},
        {"geofenced",
         [this](PublishedPackage& p) {
             p.packageId = "fenced";
             p.policy = "Blacklist";
             p.countries = {"SE"};  // the test geolocation's country
             Publish(p);
         },
         20, "Geofenced (10): the package may not be delivered to this country"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublishedPackage package = StandardPackage();
        c.arrange(package);
        const RunResult result = Run(GetArgs(package, dest / c.name));
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_NE(result.err.find(std::string("qrn: ") + c.errorName), std::string::npos)
            << result.err;
        // The refusal has to come before any content is requested. The count is not reset between
        // the cases, so it must still be zero after the last one.
        EXPECT_EQ(TotalChunkRequests(), 0);
        // Nothing was started, so nothing is kept: not even the folder the get made.
        EXPECT_EQ(Run({"status"}).out, "");
        // The client removes the folder it made for this transfer but must leave the one above it,
        // which was there before.
        EXPECT_FALSE(fs::exists(dest / c.name));
        EXPECT_TRUE(fs::exists(dest.Path()));
    }
}

TEST_F(ClientTest, AHangUpBeforeTheStartEndsLikeAnInterruptAndLeavesNoFolder) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    // Holding back the manifest reply for 30 seconds keeps the client in its preparations, so the
    // signal reliably arrives before a transfer exists.
    FaultPlan slowManifests;
    slowManifests.headerDelay = std::chrono::seconds(30);
    manifestNode->SetFaultPlan(slowManifests);
    ChildProcess child(QRN_CLI_PATH, GetArgs(package, dest / "new/folder"), Env());
    // Waits until the manifest node has seen a request, which proves the client is running and now
    // waiting for the reply.
    ASSERT_TRUE(child.ReadUntil([&] { return !manifestNode->Requests().empty(); }));
    child.Signal(SIGHUP);
    EXPECT_EQ(child.Wait(), 130) << child.Out() << child.Err();
    EXPECT_NE(child.Err().find("interrupted before transfer"), std::string::npos) << child.Err();
    // Checks the upper of the two new folders: removing just the inner one would not be enough.
    EXPECT_FALSE(fs::exists(dest / "new"));
    manifestNode->SetFaultPlan(FaultPlan());
}

TEST_F(ClientTest, ADestinationThatIsNotUtf8IsStoredAndResumes) {
    const PublishedPackage package = SlowPackage();
    Publish(package);
    // The byte 0xff never occurs in valid UTF-8, so the record has to keep the path in a form that
    // brings back the same bytes: resume is given only the id. The dash after it also ends the hex
    // escape.
    const std::string folder = dest / "dest-\xff-x";
    const std::string id = SuspendMidway(package, 2, SIGINT, folder);
    ASSERT_FALSE(id.empty());
    SetTrickle(0);
    const RunResult resumed = Run({"resume", id});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    ExpectDelivered(package, folder);
}

TEST_F(ClientTest, AnEmptyRecordIsListedAndCancelRemovesIt) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    // With an empty record the file name is the only source of the id, and status must still list
    // it.
    home.Write("transfers/" + id + ".json", "");
    EXPECT_NE(Run({"status"}).out.find(id + "  Unknown"), std::string::npos);
    // Resume has to be tried before cancel, which deletes the record; afterwards a failure would
    // prove nothing about unreadable ones.
    EXPECT_EQ(Run({"resume", id}).exitCode, 1);
    const RunResult canceled = Run({"cancel", id});
    EXPECT_EQ(canceled.exitCode, 0) << canceled.out << canceled.err;
    EXPECT_NE(canceled.out.find("removed the unreadable record"), std::string::npos)
        << canceled.out;
    EXPECT_EQ(Run({"status"}).out, "");
}

TEST_F(ClientTest, StatusOnlyReadsTheClientFolder) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    // A hand-written record with only a few fields, to which the client must supply the rest, such
    // as the state. "\/" is the JSON escape for a plain slash, so status prints the destination as
    // /d.
    home.Write("transfers/" + id + ".json",
               R"({"transferId":")" + id +
                   R"(","partnerId":"pa","packageId":"pk","versionId":"1","destPath":"\/d"})");
    // Folders the client makes for the commands that write cannot be made here.
    home.Write("settings", "a file");
    home.Write("nodes", "a file");
    const RunResult status = Run({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find(id + "  Suspended  pa/pk/1  /d"), std::string::npos) << status.out;
}

TEST_F(ClientTest, InterruptSuspendsAndResumeFetchesOnlyChunksNotOnDisk) {
    const PublishedPackage package = SlowPackage();
    Publish(package);
    const std::string id = SuspendMidway(package, 4);
    ASSERT_FALSE(id.empty());

    // The stored transfer, as JSON.
    const RunResult status = Run({"status", id, "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    const auto object = nlohmann::json::parse(status.out);
    EXPECT_EQ(object.at("transferId"), id);
    EXPECT_EQ(object.at("state"), "Suspended");
    EXPECT_EQ(object.at("error"), "None");
    EXPECT_EQ(object.at("errorNumber"), 0);
    EXPECT_EQ(object.at("partnerId"), package.partnerId);
    EXPECT_EQ(object.at("packageId"), package.packageId);
    EXPECT_EQ(object.at("versionId"), package.versionId);
    EXPECT_EQ(object.at("destPath"), dest.Path());
    for (const char* key : {"transferredBytes", "progressBytes", "verifiedBytes", "totalBytes",
                            "transferRate", "secondsRemaining", "retryable"}) {
        EXPECT_TRUE(object.contains(key)) << key;
    }

    // Taken after the first process has ended and before the resume starts, so the set cannot
    // change while it is compared.
    const std::set<std::uint64_t> onDisk = ChunksOnDisk(package, "data/big.bin", dest.Path());
    // The only file is an exact multiple of the chunk size, so the division leaves no remainder: 1
    // MiB in chunks of 16 KiB makes 64.
    const std::uint64_t total = package.TotalBytes() / package.chunkSize;
    ASSERT_GE(onDisk.size(), 4u);
    // If all chunks were already there, the resume would have nothing to fetch and the checks on
    // its requests would be empty.
    ASSERT_LT(onDisk.size(), total);
    // Drops the requests of the first run, so that those counted below belong to the resume alone.
    for (auto& node : nodes) node->ClearRequests();
    SetTrickle(0);

    // Resume takes the host and every setting from the first run.
    const RunResult resumed = Run({"resume", id});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    ExpectDelivered(package, dest.Path());
    const std::vector<std::uint64_t> fetched = RequestedChunks(nodes, package.chunkSize);
    for (std::uint64_t chunk : fetched) {
        EXPECT_EQ(onDisk.count(chunk), 0u) << "chunk " << chunk << " was on disk already";
    }
    // At least the missing chunks must be requested. More is allowed, since a chunk may be asked
    // for again; the loop above has already ruled out those on disk.
    EXPECT_GE(fetched.size(), total - onDisk.size());
    // Done: nothing is left to resume.
    EXPECT_EQ(Run({"status"}).out, "");
    EXPECT_EQ(Run({"resume", id}).exitCode, 1);
}

TEST_F(ClientTest, AResumeInterruptedBeforeItStartsKeepsTheTransfer) {
    const PublishedPackage package = SlowPackage();
    Publish(package);
    const std::string id = SuspendMidway(package, 2);
    ASSERT_FALSE(id.empty());
    SetTrickle(0);

    // The manifest host answers slowly, so the resume is still initializing when interrupted.
    FaultPlan slowManifests;
    // Long enough for the signal to arrive while the resume is still waiting for its manifest.
    slowManifests.headerDelay = std::chrono::seconds(3);
    manifestNode->SetFaultPlan(slowManifests);
    // Without this the requests of the first run would satisfy the wait below at once, and the
    // signal could come before the resume has asked for anything.
    manifestNode->ClearRequests();
    {
        ChildProcess resuming(QRN_CLI_PATH, {"resume", id}, Env());
        ASSERT_TRUE(resuming.ReadUntil([&] { return !manifestNode->Requests().empty(); }));
        resuming.Signal(SIGINT);
        EXPECT_EQ(resuming.Wait(), 130) << resuming.Out() << resuming.Err();
        // Unlike a first run interrupted this early, which keeps nothing, a resume has a stored
        // transfer and must offer the same id again.
        EXPECT_NE(resuming.Out().find("continue it with: qrn resume " + id), std::string::npos)
            << resuming.Out() << resuming.Err();
    }
    EXPECT_NE(Run({"status"}).out.find(id + "  Suspended"), std::string::npos);

    manifestNode->SetFaultPlan(FaultPlan());
    const RunResult resumed = Run({"resume", id});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    ExpectDelivered(package, dest.Path());
}

TEST_F(ClientTest, ASecondProcessLeavesARunningTransferAlone) {
    const PublishedPackage package = SlowPackage();
    Publish(package);
    SetTrickle(16 * 1024);
    ChildProcess running(QRN_CLI_PATH, GetArgs(package, dest.Path()), Env());
    // Started, and so stored, once a chunk is on disk.
    ASSERT_TRUE(running.ReadUntil([&] {
        return !ChunksOnDisk(package, "data/big.bin", dest.Path()).empty();
    })) << running.Out()
        << running.Err();
    // "transfer " is 9 characters long and the 32-character id follows. The line has been printed
    // by now, as the wait above ended only with a chunk on disk.
    const std::string id = running.Out().substr(running.Out().find("transfer ") + 9, 32);

    // Both commands would change the record or the files that the running process is working with,
    // so each must be refused with exit code 1.
    for (const char* command : {"resume", "cancel"}) {
        SCOPED_TRACE(command);
        const RunResult refused = Run({command, id});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("is running in another qrn process"), std::string::npos)
            << refused.err;
    }
    // Looking is still allowed: status reports the transfer and marks it as held by another
    // process, in the table and as a flag in the JSON.
    EXPECT_NE(Run({"status"}).out.find(id + "  Running (another process)"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(Run({"status", id, "--json"}).out).at("runningElsewhere"));

    // The first process still reacts normally and suspends with 130, which shows that the refused
    // commands did not disturb it.
    running.Signal(SIGINT);
    ASSERT_EQ(running.Wait(), 130) << running.Out() << running.Err();
    const auto after = nlohmann::json::parse(Run({"status", id, "--json"}).out);
    EXPECT_FALSE(after.at("runningElsewhere"));
    EXPECT_EQ(after.at("state"), "Suspended");
}

TEST_F(ClientTest, NodesShowsEveryNodeThatServedTheTransferAsATable) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    const RunResult get = Run(GetArgs(package, dest.Path()));
    ASSERT_EQ(get.exitCode, 0) << get.err;
    const std::string id = get.out.substr(get.out.find("transfer ") + 9, 32);

    const RunResult table = Run({"nodes", id});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    std::istringstream lines(table.out);
    std::string header;
    // Takes the header off first, so that the loop below reads only rows with node data.
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("NODE", 0), 0u) << header;
    EXPECT_NE(header.find("REQUESTS"), std::string::npos);
    std::map<std::string, int> requestsByNode;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string node;
        int requests = 0;
        // Only the first two columns matter here, the node's address and its number of requests;
        // the rest of the row is ignored.
        fields >> node >> requests;
        requestsByNode[node] = requests;
    }
    // A node that is missing from the table would otherwise be noticed only as a count of 0, since
    // operator[] adds absent entries.
    ASSERT_EQ(requestsByNode.size(), static_cast<std::size_t>(kNodes)) << table.out;
    const std::vector<int> served = ChunkRequests();
    for (int i = 0; i < kNodes; ++i) {
        // Compares the client's stored figures with what each node counted itself, so the two
        // sides have to agree request for request.
        EXPECT_EQ(requestsByNode["127.0.0.1:" + std::to_string(nodes[i]->Port())], served[i])
            << table.out;
    }
    EXPECT_EQ(Run({"nodes", "0123456789abcdef0123456789abcdef"}).exitCode, 1);
}

struct VerifyCase {
    const char* name;
    // Receives a folder that already holds the complete package and spoils it. Each case has a
    // fresh folder, so damage does not add up.
    std::function<void(const TempDir&, const PublishedPackage&)> damage;
    int exitCode;
};

TEST_F(ClientTest, VerifyChecksAFolderAgainstThePackage) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    const std::vector<VerifyCase> cases = {
        {"intact", [](const TempDir&, const PublishedPackage&) {}, 0},
        {"one flipped byte",
         [](const TempDir& d, const PublishedPackage& p) {
             std::string bytes = p.files.back().second;
             // Changes one bit and keeps the length, so comparing sizes would not find it, yet the
             // error expected is still SizeMismatch (6). The index needs the package's last file
             // to be longer than 70000 bytes.
             bytes[70000] ^= 1;
             d.Write(p.files.back().first, bytes);
         },
         16},
        {"missing file",
         [](const TempDir& d, const PublishedPackage& p) { fs::remove(d / p.files[2].first); }, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        for (const auto& [path, bytes] : package.files) folder.Write(path, bytes);
        c.damage(folder, package);
        // Takes the same package options as get but needs no earlier transfer: the folder was
        // filled by the test and the client holds no record of it.
        const RunResult result = Run({"verify", "--host", Host(), "--partner", package.partnerId,
                                      "--package", package.packageId, "--dest", folder.Path()});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        if (c.exitCode == 0) {
            EXPECT_NE(result.out.find("every file matches"), std::string::npos) << result.out;
        } else {
            EXPECT_NE(result.err.find("SizeMismatch (6)"), std::string::npos) << result.err;
        }
        // Verification reads the folder and never writes or downloads.
        EXPECT_EQ(TotalChunkRequests(), 0);
    }
}

TEST_F(ClientTest, CancelWithDeleteRemovesTheFilesOfATransferFromAnEarlierRun) {
    PublishedPackage package = SlowPackage();
    package.files.push_back({"data/deep/small.txt", PatternBytes(100, 9)});
    package.files.push_back({"keep/other.txt", PatternBytes(10, 9)});
    Publish(package);
    TempDir unrelated;
    // A file of the user's in the destination, which the deletion below must leave in place.
    const std::string mine = dest.Write("mine.txt", "not the package's");
    // SIGTERM suspends as SIGINT does.
    const std::string id = SuspendMidway(package, 2, SIGTERM);
    ASSERT_FALSE(id.empty());
    // Shows that there is something to delete; otherwise the checks that the folders are gone
    // could pass without cancel doing anything.
    ASSERT_TRUE(fs::exists(dest / "data/big.bin"));

    const RunResult canceled = Run({"cancel", id, "--delete"});
    ASSERT_EQ(canceled.exitCode, 0) << canceled.out << canceled.err;
    // Folders that came with the package go along with its files, while the destination itself
    // stays, together with the file that was put there by hand.
    EXPECT_FALSE(fs::exists(dest / "data"));
    EXPECT_FALSE(fs::exists(dest / "keep"));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(dest.Path()));
    EXPECT_EQ(Run({"status"}).out, "");
    // The record is gone as well, so the id no longer names anything that could be resumed.
    EXPECT_EQ(Run({"resume", id}).exitCode, 1);
}

// The options every command-line program has, and usage errors that stay on the screen.
TEST(ClientOptionsTest, VersionHelpAndOneLineUsageErrors) {
    // These runs need no nodes, so the test does without the fixture and only gives the programs
    // an empty client folder.
    TempDir home;
    const std::map<std::string, std::string> env = {{"QRN_HOME", home.Path()}};
    // One version for the library and both programs.
    for (const char* flag : {"--version", "-V"}) {
        EXPECT_EQ(RunToEnd(QRN_CLI_PATH, {flag}, env).out, std::string("qrn ") + kLibraryVersion + "\n");
        EXPECT_EQ(RunToEnd(QRN_PACK_PATH, {flag}, env).out,
                  std::string("qrn-pack ") + kLibraryVersion + "\n");
    }
    for (const char* flag : {"--help", "-h"}) {
        const RunResult help = RunToEnd(QRN_CLI_PATH, {flag}, env);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_NE(help.out.find("usage: qrn COMMAND"), std::string::npos) << help.out;
        EXPECT_NE(RunToEnd(QRN_PACK_PATH, {flag}, env).out.find("Usage: qrn-pack"),
                  std::string::npos);
    }
    // After a command, --version still names the package's version.
    const RunResult pinned = RunToEnd(QRN_CLI_PATH, {"get", "--version"}, env);
    // Usage errors end with 2, which keeps them apart from a command that was understood but
    // refused, such as the resume of an unknown id, which ends with 1.
    EXPECT_EQ(pinned.exitCode, 2);
    EXPECT_EQ(pinned.err, "qrn: the required argument for option '--version' is missing\n"
                          "see 'qrn --help'\n");
    const RunResult unknown = RunToEnd(QRN_CLI_PATH, {"fetch"}, env);
    EXPECT_EQ(unknown.exitCode, 2);
    // The whole error output is compared, so a usage text printed in addition to the message and
    // the hint would fail the test.
    EXPECT_EQ(unknown.err, "qrn: unknown command 'fetch'\nsee 'qrn --help'\n");
}

}  // namespace
}  // namespace qrn::testing
