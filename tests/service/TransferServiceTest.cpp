/*
 * Runs the transfer service end to end against test nodes from a shared fixture and compares the
 * delivered files with the published package. The usual path is to publish a package, build a
 * service from the fixture's configuration, initialize and start a transfer, wait on a predicate
 * over its status, and then check status, files and request counts. Faults come from plans set on
 * the nodes, which outlive a single service, so tests that reuse nodes reset plans and counters
 * first. Several tests destroy a service on purpose, because its record and log below the
 * application data folder are what they look at next.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "qrn/file/Filesystem.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/TransferManifest.h"
#include "qrn/publish/Signing.h"
#include "qrn/service/TransferMonitor.h"
#include "qrn/service/TransferService.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;

using S = TransferState;
using E = TransferError;

// Also true for a fatal error in a state that is still a running one. A retryable error alone does
// not count, so tests that expect one wait with a predicate of their own.
bool Ended(const TransferStatus& s) { return s.IsEnded() || (s.error != E::None && !s.retryable); }

// Adds the chunks up file by file, as a chunk does not span two files. The sum is what a download
// from scratch needs at least, which the restore test uses as its bound.
std::uint64_t ChunkCount(const PublishedPackage& package) {
    std::uint64_t chunks = 0;
    for (const auto& file : package.files) {
        chunks += FileManifest::GetNumChunks(package.chunkSize, file.second.size());
    }
    return chunks;
}

// Entries below `folder`, relative to it (folders end in "/"). A transfer being canceled still
// deletes files while they are listed: the walk then starts over.
std::set<std::string> FilesBelow(const std::string& folder) {
    // The set is local to one attempt, so a walk that broke off leaves no half listing behind. The
    // hundredth failure is passed on, which keeps a lasting error from looping forever. A missing
    // folder gives an empty set.
    for (int attempt = 1;; ++attempt) {
        try {
            std::set<std::string> files;
            if (!fs::exists(folder)) return files;
            for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
                files.insert(fs::relative(it->path(), folder).string() +
                             (fs::is_directory(it->path()) ? "/" : ""));
            }
            return files;
        } catch (const fs::filesystem_error&) {
            if (attempt == 100) throw;
        }
    }
}

// Reads whichever file the directory iterator yields first, in no defined order, so the answer
// means something only while there is a single log file. A missing or empty folder gives an empty
// string.
std::string FirstLogLine(const std::string& logs) {
    if (!fs::exists(logs)) {
        return "";
    }
    for (fs::directory_iterator it(logs), end; it != end; ++it) {
        std::ifstream in(it->path().string());
        std::string line;
        std::getline(in, line);
        return line;
    }
    return "";
}

using TransferServiceTest = ServiceFixture;

TEST_F(TransferServiceTest, DeliversAPackageByteIdenticalAndReportsItsProgress) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    TransferService service(Config());

    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    EXPECT_EQ(started.state, S::Transferring);
    EXPECT_EQ(started.destPath, dest.Path());
    EXPECT_EQ(started.transferId.size(), 32u);
    EXPECT_EQ(started.totalBytes, package.TotalBytes());

    // Counters only grow (progress may step back on a failed chunk, never past the total).
    TransferStatus last = started;
    // The predicate doubles as a check: it compares each status it is shown with the one before,
    // starting from the status that the start returned.
    const TransferStatus done = WaitFor(service, started.transferId, [&](const TransferStatus& s) {
        EXPECT_GE(s.transferredBytes, last.transferredBytes);
        EXPECT_GE(s.verifiedBytes, last.verifiedBytes);
        EXPECT_LE(s.verifiedBytes, s.totalBytes);
        EXPECT_LE(s.progressBytes, s.totalBytes);
        // A value of -1 stands for no estimate yet; the pause test below waits for one of at least
        // 0.
        EXPECT_GE(s.secondsRemaining, -1);
        last = s;
        return Ended(s);
    });
    ASSERT_EQ(done.state, S::Completed);
    EXPECT_EQ(done.error, E::None);
    EXPECT_EQ(done.verifiedBytes, package.TotalBytes());
    EXPECT_EQ(done.progressBytes, package.TotalBytes());
    // A lower bound rather than an equality, which leaves room for chunks that were fetched more
    // than once.
    EXPECT_GE(done.transferredBytes, package.TotalBytes());
    EXPECT_EQ(done.runPath, package.runPath);
    EXPECT_EQ(done.versionId, package.versionId);
    EXPECT_EQ(done.partnerId, package.partnerId);
    ExpectDelivered(package, dest.Path());
    // Nothing else was written to the destination.
    EXPECT_EQ(FilesBelow(dest.Path()),
              (std::set<std::string>{
                  "bin/", "bin/run me", "data/", "data/deep/", "data/deep/nested/",
                  "data/deep/nested/exact.bin", "data/large.bin", "data/odd.bin", "docs/",
                  "docs/read me \xc3\xa4\xc3\xb6 \xe2\x82\xac.txt", "empty.dat"}));

    // Analytics posts reach the events host (asynchronously).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Completion of the transfer does not wait for these posts, so the test polls for the first
    // one until the deadline.
    while (manifestNode->PostBodies().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(manifestNode->PostBodies().empty());

    // A second transfer of the same package gets another id; the first keeps its final state.
    const TransferStatus second = service.InitializeTransfer(package.partnerId, package.packageId);
    EXPECT_EQ(second.transferId.size(), 32u);
    EXPECT_NE(second.transferId, started.transferId);
    // Starting a second transfer of the package must not disturb what the service remembers about
    // the first.
    EXPECT_EQ(service.GetTransferStatus(started.transferId).state, S::Completed);
    // Nothing waited for the initialization, so the cancel may arrive during or after it; the
    // answer must be Canceled in both cases.
    EXPECT_EQ(service.CancelTransfer(second.transferId, false).state, S::Canceled);
}

// Programs get the execute bits and nothing else does, whether the transfer wrote the file (and
// saw its first bytes) or found it whole on disk.
TEST_F(TransferServiceTest, ProgramsBecomeExecutableAndOtherFilesDoNot) {
    // Takes a real program from the system as sample content, which assumes that /bin/true is an
    // ELF binary there. The assertion below stops the test if it could not be read.
    std::ifstream trueBinary("/bin/true", std::ios::binary);
    const std::string elf((std::istreambuf_iterator<char>(trueBinary)),
                          std::istreambuf_iterator<char>());
    ASSERT_FALSE(elf.empty());
    struct Case {
        std::string path, bytes;
        // A file marked onDiskBefore is written whole before the service starts, so the service
        // has to judge it from disk and not from downloaded bytes.
        bool onDiskBefore, executable;
    };
    // The rows cover three ways to count as a program: ELF content, a "#!" first line and a name
    // ending in .sh. The file "data/short" holds one byte, half of the "#!" marker, and must not
    // count.
    const std::vector<Case> cases = {
        {"bin/tool", elf, false, true},
        {"bin/start", "#!/bin/sh\necho started\n", false, true},
        {"bin/setup.sh", "echo a script without its first line\n", false, true},
        {"data/notes.txt", PatternBytes(40000, 7), false, false},
        {"data/short", "#", false, false},
        {"found/tool", elf, true, true},
        {"found/notes.txt", PatternBytes(5000, 8), true, false},
    };
    PublishedPackage package;
    for (const auto& c : cases) {
        package.files.emplace_back(c.path, c.bytes);
        if (!c.onDiskBefore) continue;
        // An output stream does not create missing folders, so the parent must exist first.
        boost::filesystem::create_directories(boost::filesystem::path(dest / c.path).parent_path());
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the service looks for them.
        std::ofstream(dest / c.path, std::ios::binary) << c.bytes;
    }
    Publish(package);
    TransferService service(Config());
    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    const TransferStatus done = WaitFor(service, started.transferId, Ended);
    ASSERT_EQ(done.state, S::Completed) << done.errorCause;
    ExpectDelivered(package, dest.Path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat status {};
        ASSERT_EQ(stat((dest / c.path).c_str(), &status), 0);
        // The mask covers the execute bits of owner, group and others: 0755 & 0111 gives 0111,
        // while 0644 & 0111 gives 0.
        EXPECT_EQ((status.st_mode & 0111) == 0111, c.executable);
    }
}

// The service is built and destroyed straight away, so its log is complete before it is read.
TEST_F(TransferServiceTest, TheFirstLogLineIsTheServiceStart) {
    { TransferService service(Config()); }
    const std::string line = FirstLogLine(appData / "qrn-test/logs");
    EXPECT_NE(line.find("\"event\":\"ServiceInitialize\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"qrnVersion\":\"1.3.5.4\""), std::string::npos) << line;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // line begins with a bracket.
    EXPECT_EQ(line.rfind("[", 0), 0u) << line;
}

// Tries an id of the usual 32 characters and one that cannot be real. The commands must echo the
// id they were given with state Unknown, and the two yes-or-no queries must answer false.
TEST_F(TransferServiceTest, UnknownIdsAnswerUnknownWithoutError) {
    TransferService service(Config());
    const TransferStatus status = service.GetTransferStatus("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(status.transferId, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(status.state, S::Unknown);
    EXPECT_EQ(status.error, E::None);
    EXPECT_FALSE(service.CanTransferTo("nope", dest.Path()));
    EXPECT_FALSE(service.CopyFromSource("nope", dest.Path(), dest.Path()));
    // The braces make all seven calls before the loop checks the first answer.
    for (const TransferStatus& s :
         {service.StartTransfer("nope", dest.Path()), service.PauseTransfer("nope"),
          service.ResumeTransfer("nope"), service.RetryTransfer("nope"),
          service.SuspendTransfer("nope"), service.RestoreTransfer("nope"),
          service.CancelTransfer("nope", true)}) {
        EXPECT_EQ(s.transferId, "nope");
        EXPECT_EQ(s.state, S::Unknown);
    }
}

// The three texts fail in different ways: no content, JSON that breaks off inside a string, and
// well-formed JSON whose id is not the one in the file name. The service is already running when a
// record is written, so Cancel has to deal with the file it finds at that moment.
TEST_F(TransferServiceTest, CancelRemovesARecordThatCannotBeRead) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::vector<std::pair<const char*, std::string>> records = {
        {"empty", ""},
        {"cut short", R"({"transferId":"0123456789abcdef01)"},
        {"another id",
         R"({"transferId":"x","partnerId":"","packageId":"","versionId":"","destPath":""})"},
    };
    TransferService service(Config());
    for (const auto& [what, text] : records) {
        SCOPED_TRACE(what);
        const std::string record = appData.Write("qrn-test/transfers/" + id + ".json", text);
        // Cancel is called with deletion below. With a record that cannot be read there is no list
        // of files to go by, so this one must stay.
        dest.Write("kept", "x");
        EXPECT_EQ(service.GetTransferStatus(id).state, S::Unknown);
        // The answer is Unknown because no transfer was found, yet the record file must be gone
        // afterwards.
        EXPECT_EQ(service.CancelTransfer(id, true).state, S::Unknown);
        EXPECT_FALSE(fs::exists(record));
        EXPECT_TRUE(fs::exists(dest / "kept"));
    }
}

// Faults the transfer must ride out: each case still delivers the package byte for byte.
struct RecoverableFault {
    std::string name;
    // Called after the nodes were reset, so a case sets only the faults it needs.
    std::function<void(std::vector<std::unique_ptr<TestNode>>&)> inject;
    // Null where a correct delivery is all the case asks for. Otherwise it gets the chunk requests
    // per node, in node order.
    std::function<void(const std::vector<int>& chunkRequests, ServiceFixture& fixture)> check;
};

// The package is published once, while each case gets its own target folder and service. That way
// files delivered for one case cannot help the next.
TEST_F(TransferServiceTest, RidesOutFaultyNodes) {
    const PublishedPackage package = StandardPackage();
    const std::vector<RecoverableFault> cases = {
        {"one node refuses connections",
         [](auto& n) {
             FaultPlan plan;
             plan.refuseConnections = true;
             n[0]->SetFaultPlan(plan);
         },
         nullptr},
        {"one node corrupts a byte of every file",
         [](auto& n) {
             FaultPlan plan;
             plan.flipByteAt = 100;
             n[1]->SetFaultPlan(plan);
         },
         nullptr},
        {"every node fails its first requests",
         [](auto& n) {
             for (auto& node : n) {
                 FaultPlan plan;
                 // The first two requests to each node fail with 503, so no node works from the
                 // start and the transfer has to come back to nodes that have failed it.
                 plan.failFirst = 2;
                 plan.failStatus = 503;
                 node->SetFaultPlan(plan);
             }
         },
         nullptr},
        {"one node trickles",
         [](auto& n) {
             FaultPlan plan;
             // At this rate 10000 bytes would take 50 seconds, so the node stays reachable but is
             // of little use.
             plan.trickleBytesPerSecond = 200;
             n[2]->SetFaultPlan(plan);
         },
         [](const std::vector<int>& requests, ServiceFixture&) {
             // Time-outs move the optimizer away: the fast nodes carry most of the load.
             EXPECT_LT(requests[2], requests[0] + requests[1]);
         }},
    };
    Publish(package);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        // The nodes are shared by the cases. Without this reset the first case would leave node 0
        // refusing connections, and the counts checked in the last case would include earlier
        // requests.
        for (auto& node : nodes) {
            node->SetFaultPlan(FaultPlan{});
            node->ClearRequests();
        }
        c.inject(nodes);
        // Declared after the target folder and so destroyed before it: the service has stopped
        // writing when the folder goes away.
        TransferService service(Config());
        const TransferStatus started = InitializeAndStart(service, package, folder.Path());
        const TransferStatus done = WaitFor(service, started.transferId, Ended);
        ASSERT_EQ(done.state, S::Completed) << static_cast<int>(done.error);
        ExpectDelivered(package, folder.Path());
        if (c.check) {
            c.check(ChunkRequests(), *this);
        }
    }
}

// Takes one transfer through a failure and back: the nodes refuse, the error is reported as
// retryable, the nodes return, and Retry must finish the same transfer under the same id.
TEST_F(TransferServiceTest, AllNodesDownIsARetryableErrorAndRetryCompletes) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    FaultPlan down;
    down.refuseConnections = true;
    for (auto& node : nodes) node->SetFaultPlan(down);

    TransferService service(Config());
    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    // Stops at the first error of either kind. Ended would ignore the retryable error this test is
    // about.
    const TransferStatus failed = WaitFor(service, started.transferId, [](const auto& s) {
        return s.error != E::None || s.IsEnded();
    });
    ASSERT_EQ(failed.error, E::ConnectionFailed);
    EXPECT_TRUE(failed.retryable);
    EXPECT_EQ(failed.state, S::Transferring);  // the error does not change the state

    // The nodes come back before the retry; in the other order the retried requests could be
    // refused again.
    for (auto& node : nodes) node->SetFaultPlan(FaultPlan{});
    const TransferStatus retried = service.RetryTransfer(started.transferId);
    EXPECT_EQ(retried.error, E::None);
    // Chunks refused just before the nodes came back may report after the retry: their
    // failures belong to the error already handled, so no second error stops the transfer.
    const TransferStatus done = WaitFor(service, started.transferId, [](const auto& s) {
        return s.IsEnded() || s.error != E::None;
    });
    ASSERT_EQ(done.state, S::Completed)
        << "error " << static_cast<int>(done.error) << ": " << done.errorCause;
    ExpectDelivered(package, dest.Path());
}

// Failures that end the transfer during its initialization.
TEST_F(TransferServiceTest, RefusesPackagesItMustNotDeliver) {
    struct Case {
        std::string name;
        std::function<void(PublishedPackage&)> change;
        // When false, the package is published without its node list, which gives the 404 case.
        bool publishNodeList;
        TransferError error;
    };
    // The client counts as being in "SE" in these tests: a whitelist of "US" and "DE" leaves it
    // out, and a blacklist of "SE" names it.
    const std::vector<Case> cases = {
        {"node list missing (404)", [](PublishedPackage&) {}, false, E::PackageUnavailable},
        {"disabled package", [](PublishedPackage& p) { p.active = false; }, true,
         E::PackageUnavailable},
        {"client country not on the whitelist",
         [](PublishedPackage& p) {
             p.policy = "Whitelist";
             p.countries = {"US", "DE"};
         },
         true, E::Geofenced},
        {"client country on the blacklist",
         [](PublishedPackage& p) {
             p.policy = "Blacklist";
             p.countries = {"SE"};
         },
         true, E::Geofenced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids come from the row's index, so the third row publishes "pkg2" of "partner2". What
        // an earlier row published therefore cannot answer for a later one.
        PublishedPackage package = StandardPackage();
        package.packageId = "pkg" + std::to_string(&c - cases.data());
        package.partnerId = "partner" + std::to_string(&c - cases.data());
        // Applied before Publish, since the change has to be part of what the nodes serve.
        c.change(package);
        Publish(package, {0, 1, 2}, c.publishNodeList);
        TransferService service(Config());
        const TransferStatus initializing =
            service.InitializeTransfer(package.partnerId, package.packageId);
        const TransferStatus failed = WaitFor(service, initializing.transferId, Ended);
        EXPECT_EQ(failed.error, c.error);
        EXPECT_FALSE(failed.retryable);
        EXPECT_NE(failed.state, S::Initialized);
        // A failed transfer cannot be started.
        EXPECT_EQ(service.StartTransfer(initializing.transferId, dest.Path()).state, failed.state);
        // Checked after the attempted start, so it covers that call as well as the initialization.
        EXPECT_EQ(TotalChunkRequests(), 0);
    }
}

// The counterpart of the refused whitelist above: the same policy, but with the client's country
// on the list.
TEST_F(TransferServiceTest, WithAWhitelistThatNamesTheClientTheTransferGoesOn) {
    PublishedPackage package = StandardPackage();
    package.policy = "Whitelist";
    package.countries = {"SE"};
    Publish(package);
    TransferService service(Config());
    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    EXPECT_EQ(WaitFor(service, started.transferId, Ended).state, S::Completed);
}

// Every line of every log file below `logs`.
std::string AllLogText(const std::string& logs) {
    std::string text;
    for (fs::directory_iterator it(logs), end; it != end; ++it) {
        std::ifstream in(it->path().string());
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

// Runs the same signed package twice, first untouched and then with nodes that alter the chunks.
// The first round shows that key, signature and configuration fit together, so the failure in the
// second can be put down to the forged chunks.
TEST_F(TransferServiceTest, ChunksForgedByEveryNodeFailThePackageAndTheLogSaysWhy) {
    TempDir keys;
    // Generate writes the key file and returns the public half for the client's configuration. The
    // file is then loaded again to sign with.
    const std::string publicKey = publish::SigningKey::Generate(keys / "publisher.key");
    const auto key =
        std::make_shared<publish::SigningKey>(publish::SigningKey::Load(keys / "publisher.key"));
    TransferConfig config = Config();
    config.publicEdKeys = {publicKey};
    // The order matters: both rounds log to the same folder and the whole of it is searched, so a
    // forged round run first would leave its message for the other one to find.
    for (const bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "forged" : "as signed");
        // The first ten bytes of file 0 are replaced by "#!/bin/sh\n", also ten bytes, so the file
        // keeps its size but now starts like a program. This happens before signing, so that the
        // signature covers the changed content.
        PublishedPackage package = StandardPackage();
        package.packageId = forged ? "forged" : "signed";
        package.files[0].second.replace(0, 10, "#!/bin/sh\n");
        package.SignWith(key);
        Publish(package);
        for (auto& node : nodes) {
            FaultPlan plan;
            plan.forgeKeepingCrc = forged;
            node->SetFaultPlan(plan);
        }
        TempDir target;
        // Lives outside the inner block, because the status is checked after the service is gone.
        TransferStatus ended(E::None);
        {
            TransferService service(config);
            const TransferStatus started = InitializeAndStart(service, package, target.Path());
            ended = WaitFor(service, started.transferId, Ended);
        }  // the log is complete once its service is gone
        EXPECT_EQ(ended.error, forged ? E::DigestMismatch : E::None);
        EXPECT_EQ(ended.state == S::Completed, !forged);
        EXPECT_FALSE(ended.retryable);
        if (forged) {
            EXPECT_NE(ended.errorCause.find(" does not match its digest"), std::string::npos)
                << ended.errorCause;
        }
        // Nothing of a package that did not pass was made executable.
        const std::string run = target / package.runPath;
        // For the forged round it does not matter whether the file exists; it must just not carry
        // the owner's execute bit.
        EXPECT_EQ(fs::exists(run) && (fs::status(run).permissions() & fs::owner_exe) != 0, !forged);
        EXPECT_EQ(AllLogText(appData / "qrn-test/logs").find(" does not match its digest") !=
                      std::string::npos,
                  forged);
    }
    for (auto& node : nodes) node->SetFaultPlan(FaultPlan());
}

TEST_F(TransferServiceTest, AFullDestinationIsRetryableAndRetryCompletesOnceThereIsSpace) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    TransferService service(Config());
    const TransferStatus initializing =
        service.InitializeTransfer(package.partnerId, package.packageId);
    // The size limit below applies to the whole process. Waiting here lets the initialization
    // finish first, so the limit meets the transfer of the files.
    ASSERT_EQ(WaitForState(service, initializing.transferId, S::Initialized).state, S::Initialized);

    // Files of this process may not grow past 50000 bytes: the largest file does not fit.
    // (Writes past the limit fail with EFBIG instead of raising SIGXFSZ.)
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Lowers the soft limit only. The hard limit keeps its value, which lets an unprivileged
    // process raise the soft one again.
    limited.rlim_cur = 50000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    service.StartTransfer(initializing.transferId, dest.Path());
    const TransferStatus full = WaitFor(service, initializing.transferId, [](const auto& s) {
        return s.error != E::None || s.IsEnded();
    });
    // Restored before the result is checked, because a failed assertion leaves the test at once
    // and the limit would then stay in force for the tests that follow.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(full.error, E::InsufficientSpace);
    EXPECT_TRUE(full.retryable);

    service.RetryTransfer(initializing.transferId);
    const TransferStatus done = WaitFor(service, initializing.transferId, Ended);
    ASSERT_EQ(done.state, S::Completed);
    ExpectDelivered(package, dest.Path());
}

// Slows every node down so that a transfer stays in Transferring for a while.
void Trickle(std::vector<std::unique_ptr<TestNode>>& nodes, std::uint64_t bytesPerSecond) {
    for (auto& node : nodes) {
        FaultPlan plan;
        plan.trickleBytesPerSecond = bytesPerSecond;
        node->SetFaultPlan(plan);
    }
}

TEST_F(TransferServiceTest, PauseAndResumeWhileTransferring) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    Trickle(nodes, 40000);
    TransferConfig config = Config();
    // Both minimum rates are set far below the 40000 bytes per second of the nodes, so the slowed
    // requests are not given up as too slow.
    config.minTransferRate = 1000;
    config.explorationMinTransferRate = 1000;
    TransferService service(config);
    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    ASSERT_EQ(started.state, S::Transferring);

    // Pause has no meaning twice, Resume none while running.
    EXPECT_EQ(service.ResumeTransfer(started.transferId).state, S::Transferring);
    EXPECT_EQ(service.PauseTransfer(started.transferId).state, S::TransferringPaused);
    EXPECT_EQ(service.PauseTransfer(started.transferId).state, S::TransferringPaused);
    // Asks once more through the plain query, to show that the pause is the transfer's state and
    // not just the answer of the command.
    const TransferStatus paused = service.GetTransferStatus(started.transferId);
    EXPECT_EQ(paused.state, S::TransferringPaused);
    EXPECT_EQ(service.ResumeTransfer(started.transferId).state, S::Transferring);

    // Rate and time remaining become known while the transfer runs.
    bool sawRate = false;
    bool sawRemaining = false;
    // The flags remember what earlier statuses showed, because the final status need not show a
    // rate or an estimate any more.
    const TransferStatus done = WaitFor(service, started.transferId, [&](const auto& s) {
        sawRate = sawRate || s.transferRate > 0;
        sawRemaining = sawRemaining || s.secondsRemaining >= 0;
        return Ended(s);
    });
    ASSERT_EQ(done.state, S::Completed);
    EXPECT_TRUE(sawRate);
    EXPECT_TRUE(sawRemaining);
    ExpectDelivered(package, dest.Path());
}

// Spans two services that share nothing but the disk. The transfer goes from Transferring to
// Suspended when the first service ends, and in the second through Initializing, Initialized and
// Transferring to Completed.
TEST_F(TransferServiceTest,
       SuspendedByShutdownAndRestoredByTheNextServiceRedownloadingOnlyTheRest) {
    PublishedPackage package = StandardPackage();
    Publish(package);
    Trickle(nodes, 60000);
    std::string id;
    {
        TransferService service(Config());
        const TransferStatus started = InitializeAndStart(service, package, dest.Path());
        id = started.transferId;
        const TransferStatus partway = WaitFor(service, id, [&](const auto& s) {
            // A quarter of the package leaves verified chunks to keep as well as chunks still to
            // fetch. The second condition ends the wait if the transfer fails early.
            return s.verifiedBytes >= package.TotalBytes() / 4 || Ended(s);
        });
        ASSERT_EQ(partway.state, S::Transferring);
        // If everything were verified already, the shutdown would not interrupt anything and the
        // request count at the end would prove nothing.
        ASSERT_LT(partway.verifiedBytes, package.TotalBytes());
        // Destroying the service suspends the transfer and keeps its record.
    }
    EXPECT_TRUE(fs::exists(appData / ("qrn-test/transfers/" + id + ".json")));

    // Drops the slow rate and sets the counters to zero, so the requests counted at the end are
    // those of the second service.
    for (auto& node : nodes) {
        node->SetFaultPlan(FaultPlan{});
        node->ClearRequests();
    }
    TransferService service(Config());
    const TransferStatus suspended = service.GetTransferStatus(id);
    EXPECT_EQ(suspended.state, S::Suspended);
    EXPECT_EQ(suspended.destPath, dest.Path());
    EXPECT_EQ(suspended.packageId, package.packageId);
    // Still suspended: nothing to start.
    EXPECT_EQ(service.StartTransfer(id).state, S::Suspended);

    EXPECT_EQ(service.RestoreTransfer(id).state, S::Initializing);
    ASSERT_EQ(WaitForState(service, id, S::Initialized).state, S::Initialized);
    // The stored destination is the only one it takes.
    const TransferStatus elsewhere = service.StartTransfer(id, dest / "elsewhere");
    EXPECT_EQ(elsewhere.state, S::Initialized);
    // No destination is passed: the one stored in the record is used, which is why this call works
    // although the one with another folder changed nothing.
    EXPECT_EQ(service.StartTransfer(id).state, S::Transferring);
    const TransferStatus done = WaitFor(service, id, Ended);
    ASSERT_EQ(done.state, S::Completed);
    ExpectDelivered(package, dest.Path());
    EXPECT_FALSE(fs::exists(dest / "elsewhere"));
    // Chunks verified before the shutdown were not fetched again.
    EXPECT_LT(static_cast<std::uint64_t>(TotalChunkRequests()), ChunkCount(package));

    // Canceling a completed transfer changes nothing but removes its record.
    EXPECT_EQ(service.CancelTransfer(id, false).state, S::Completed);
    EXPECT_FALSE(fs::exists(appData / ("qrn-test/transfers/" + id + ".json")));
    ExpectDelivered(package, dest.Path());
}

// A transfer without a destination has written no files worth keeping, so Suspend answers Canceled
// here. That state is final, as the attempted restore shows.
TEST_F(TransferServiceTest, SuspendOfATransferThatNeverStartedCancelsIt) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    TransferService service(Config());
    const TransferStatus initializing =
        service.InitializeTransfer(package.partnerId, package.packageId);
    ASSERT_EQ(WaitForState(service, initializing.transferId, S::Initialized).state, S::Initialized);
    // Start without any destination does nothing.
    EXPECT_EQ(service.StartTransfer(initializing.transferId).state, S::Initialized);
    EXPECT_EQ(service.PauseTransfer(initializing.transferId).state, S::Initialized);
    EXPECT_EQ(service.SuspendTransfer(initializing.transferId).state, S::Canceled);
    EXPECT_EQ(service.RestoreTransfer(initializing.transferId).state, S::Canceled);
}

// Suspend also applies to a completed transfer and takes it to Suspended. From then on Cancel is
// refused, even with deletion, and both record and files stay.
TEST_F(TransferServiceTest, SuspendOfACompletedTransferKeepsItsRecordAndFiles) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    TransferService service(Config());
    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    ASSERT_EQ(WaitFor(service, started.transferId, Ended).state, S::Completed);
    EXPECT_EQ(service.SuspendTransfer(started.transferId).state, S::Suspended);
    EXPECT_TRUE(fs::exists(appData / ("qrn-test/transfers/" + started.transferId + ".json")));
    // A suspended transfer keeps its files even when canceled with deletion.
    EXPECT_EQ(service.CancelTransfer(started.transferId, true).state, S::Suspended);
    EXPECT_TRUE(fs::exists(appData / ("qrn-test/transfers/" + started.transferId + ".json")));
    ExpectDelivered(package, dest.Path());
}

// A completed transfer is suspended, not dropped, when the service ends: a later run can still
// restore it. Its record goes when a later service starts once it is older than the client's
// setting, or beyond the number of such records the client keeps.
TEST_F(TransferServiceTest, ACompletedTransferStaysRestorableUntilItsRecordIsPruned) {
    struct Case {
        const char* name;
        std::uint64_t days;
        std::uint64_t max;
        // Days the record's completion is moved into the past before the next start.
        std::int64_t age;
        bool restorable;
    };
    // The first row keeps to both settings. The second is 31 days old against a limit of 30, and
    // the third is fresh but the client keeps no such records at all.
    const std::vector<Case> cases = {
        {"young, within the count", 30, 100, 0, true},
        {"older than the setting", 30, 100, 31, false},
        {"beyond the count", 30, 0, 0, false},
    };
    const PublishedPackage package = StandardPackage();
    Publish(package);
    const auto filesystem = file::MakeFilesystem();
    // Opens the folder in which the service keeps its records, so the test can read a record and
    // change its age between two services.
    JsonTempFileManifestStore<TransferManifest> store("qrn-test/transfers", *filesystem);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir into;
        std::string completed;
        {
            TransferService service(Config());
            completed = InitializeAndStart(service, package, into.Path()).transferId;
            ASSERT_EQ(WaitFor(service, completed, Ended).state, S::Completed);
        }
        // The first service has ended, so the record read here is the one that its shutdown left
        // behind.
        TransferManifest record;
        ASSERT_TRUE(store.Get(completed, record));
        ASSERT_TRUE(record.completedAt);
        // The completion time is in seconds: 31 days take 31 * 86400 = 2678400 off it. The old
        // record is deleted and the changed one stored under the same id.
        if (c.age != 0) {
            *record.completedAt -= c.age * 86400;
            ASSERT_TRUE(store.Delete(completed));
            ASSERT_TRUE(store.Put(completed, record));
        }
        TransferConfig config = Config();
        config.completedRecordDays = c.days;
        config.maxCompletedRecords = c.max;
        // Building this service is what prunes, going by the settings just made. The one that ran
        // the transfer used the fixture's defaults.
        TransferService service(config);
        EXPECT_EQ(service.GetTransferStatus(completed).state,
                  c.restorable ? S::Suspended : S::Unknown);
        EXPECT_EQ(fs::exists(appData / ("qrn-test/transfers/" + completed + ".json")),
                  c.restorable);
        if (c.restorable) {
            // Restored, it checks the files on disk and completes again without fetching them.
            EXPECT_EQ(service.RestoreTransfer(completed).state, S::Initializing);
            // Initialized does not count as an end, so the predicate names it; Ended is there to
            // stop the wait on a failure.
            ASSERT_EQ(WaitFor(service, completed, [](const auto& s) {
                          return s.state == S::Initialized || Ended(s);
                      }).state,
                      S::Initialized);
            // Cancels without deletion, so the files are still there for the check below, and the
            // record is gone before the next row counts records.
            EXPECT_EQ(service.CancelTransfer(completed, false).state, S::Canceled);
        }
        ExpectDelivered(package, into.Path());
    }
}

TEST_F(TransferServiceTest, CancelWithDeletionRemovesEveryFileAndTheEmptiedFolders) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    // The large file trickles long after the small ones have closed.
    Trickle(nodes, 30000);
    TransferService service(Config());
    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    // Waits until part of the package is verified, so that the cancel meets closed files as well
    // as files still being written.
    const TransferStatus partway = WaitFor(service, started.transferId, [&](const auto& s) {
        return s.verifiedBytes >= 60000 || Ended(s);
    });
    ASSERT_EQ(partway.state, S::Transferring);
    dest.Write("mine.txt", "not the package's");  // must survive

    const TransferStatus canceled = service.CancelTransfer(started.transferId, true);
    EXPECT_EQ(canceled.state, S::Canceled);
    EXPECT_FALSE(fs::exists(appData / ("qrn-test/transfers/" + started.transferId + ".json")));
    // Closed files go on the control pool; files still open go as they close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Cancel returns before the deletions are done, so the folder is polled. One entry is left in
    // the end, the test's own file, hence the comparison with 1.
    while (FilesBelow(dest.Path()).size() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Compares the whole listing, so an emptied folder left behind would fail as well as a
    // leftover file.
    EXPECT_EQ(FilesBelow(dest.Path()), (std::set<std::string>{"mine.txt"}));
    // Canceling again changes nothing.
    EXPECT_EQ(service.CancelTransfer(started.transferId, false).state, S::Canceled);
}

// The same partial transfer as in the test above, but canceled without deletion: the record goes
// and the files stay, finished or not.
TEST_F(TransferServiceTest, CancelWithoutDeletionKeepsTheFilesButNotTheRecord) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    Trickle(nodes, 30000);
    TransferService service(Config());
    const TransferStatus started = InitializeAndStart(service, package, dest.Path());
    const TransferStatus partway = WaitFor(service, started.transferId, [&](const auto& s) {
        return s.verifiedBytes >= 60000 || Ended(s);
    });
    ASSERT_EQ(partway.state, S::Transferring);
    EXPECT_TRUE(fs::exists(appData / ("qrn-test/transfers/" + started.transferId + ".json")));
    EXPECT_EQ(service.CancelTransfer(started.transferId, false).state, S::Canceled);
    EXPECT_FALSE(fs::exists(appData / ("qrn-test/transfers/" + started.transferId + ".json")));
    EXPECT_TRUE(fs::exists(dest / package.runPath));
    // A canceled transfer neither resumes nor restores.
    EXPECT_EQ(service.ResumeTransfer(started.transferId).state, S::Canceled);
    EXPECT_EQ(service.RestoreTransfer(started.transferId).state, S::Canceled);
}

TEST_F(TransferServiceTest, DestinationQueries) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    TransferService service(Config());
    const TransferStatus first = InitializeAndStart(service, package, dest.Path());
    // The completed transfer serves two purposes: it shows that CanTransferTo declines after the
    // end, and its files are the source for the copy below.
    ASSERT_EQ(WaitFor(service, first.transferId, Ended).state, S::Completed);
    // Only an initialized transfer answers.
    EXPECT_FALSE(service.CanTransferTo(first.transferId, dest.Path()));

    TempDir copy;
    const TransferStatus second = service.InitializeTransfer(package.partnerId, package.packageId);
    ASSERT_EQ(WaitForState(service, second.transferId, S::Initialized).state, S::Initialized);
    EXPECT_TRUE(service.CanTransferTo(second.transferId, copy.Path()));
    // An existing file is never overwritten.
    copy.Write("data/odd.bin", "keep me");
    // Succeeds although one file was already there and was left as it was.
    EXPECT_TRUE(service.CopyFromSource(second.transferId, dest.Path(), copy.Path()));
    EXPECT_EQ(copy.Read("data/odd.bin"), "keep me");
    // Index 5 is the entry of "data/large.bin" in the standard package, so this line depends on
    // the order of its files.
    EXPECT_EQ(copy.Read("data/large.bin"), package.files[5].second);

    // Transferring into the copy fetches only the chunks of the one wrong file.
    for (auto& node : nodes) node->ClearRequests();
    service.StartTransfer(second.transferId, copy.Path());
    ASSERT_EQ(WaitFor(service, second.transferId, Ended).state, S::Completed);
    ExpectDelivered(package, copy.Path());
    // The copied files already match and need no download. The one request is for "data/odd.bin",
    // which fits in a single chunk.
    EXPECT_EQ(TotalChunkRequests(), 1);
}

// Follows one transfer with a monitor over the service, as the updater does.
class FollowingCallback : public TransferMonitorCallback {
public:
    void OnTransferUpdate(const TransferStatus& s) override { Add("update", s); }
    void OnTransferInitialize(const TransferStatus& s) override { Add("initialize", s); }
    void OnTransferRetryableError(const TransferStatus& s) override { Add("retryable", s); }
    void OnTransferEnd(const TransferStatus& s) override { Add("end", s); }

    // Returns a copy, so the caller does not hold the lock while going through the events.
    std::vector<std::pair<std::string, TransferStatus>> Events() {
        std::lock_guard lock(mutex);
        return events;
    }

    // Runs on the monitor thread and is read without the lock, so it has to be set before the
    // first Subscribe.
    std::function<void(const std::string&, const TransferStatus&)> hook;

private:
    // Keeps the whole status, so a test can look at more than its state. The hook runs after the
    // lock is released and may therefore take its time or call back into service and monitor.
    void Add(const std::string& kind, const TransferStatus& s) {
        {
            std::lock_guard lock(mutex);
            events.emplace_back(kind, s);
        }
        if (hook) hook(kind, s);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, TransferStatus>> events;
};

TEST_F(TransferServiceTest, AMonitorFollowsATransferFromInitializationToItsEnd) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    TransferService service(Config());
    FollowingCallback callback;
    // Set on the monitor thread and read by the test thread, hence atomic.
    std::atomic<bool> ended{false};
    {
        // Declared after the callback and the flag and destroyed at the end of this block, so its
        // thread has stopped before the events are read.
        TransferMonitor monitor(service, 20);
        callback.hook = [&](const std::string& kind, const TransferStatus& s) {
            if (kind == "initialize") {
                // The transfer is started before it is subscribed again. The other way round, the
                // monitor could find it still Initialized and report a second initialize call,
                // while the test expects exactly one.
                service.StartTransfer(s.transferId, dest.Path());
                monitor.Subscribe(s.transferId, callback);
            } else if (kind == "end") {
                ended = true;
            }
        };
        const TransferStatus initializing =
            service.InitializeTransfer(package.partnerId, package.packageId);
        monitor.Subscribe(initializing.transferId, callback);
        WaitFor(service, initializing.transferId, Ended);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The service can reach the end a pass before the monitor notices it, so the flag needs a
        // wait of its own.
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const auto events = callback.Events();
    // The initialize and end calls are certain; how many updates lie between them depends on
    // timing.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.first == "initialize"; }),
              1);
    EXPECT_EQ(events.back().first, "end");
    EXPECT_EQ(events.back().second.state, S::Completed);
    ExpectDelivered(package, dest.Path());
}

}  // namespace
}  // namespace qrn::testing
