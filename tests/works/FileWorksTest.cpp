/*
 * Runs the works that open, fill, close and mark executable the files of a transfer, and checks
 * what is left on disk and in the nodes' request logs. A package lists files with their chunk
 * sizes, ServeFiles puts their bytes on a node, and a transfer ties the package to the destination
 * folder. A test either calls Execute on one work to look at its status, or hands a work to the
 * transfer's Run and reads the RunOutcome. Rows of a table share the destination and the node, so
 * they delete leftovers or use a folder of their own, and clear the log where requests are counted
 * per row.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <iterator>

#include <boost/property_tree/ptree.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/events/TransferStatusData.h"
#include "qrn/file/SharedFile.h"
#include "qrn/testing/Files.h"
#include "qrn/work/DeferredWork.h"

#include <gtest/gtest.h>

#include "TransferTestBase.h"
#include "detail/ChunkTransferWorks.h"
#include "detail/FileTransferWorks.h"
#include "detail/TransferSharedFileData.h"

namespace qrn {
namespace {

using namespace qrn::testing;

// True only when owner, group and others may all execute: mode 0755 passes, while 0744 leaves 0100
// after the mask and fails. A path that stat cannot examine counts as not executable.
bool IsExecutable(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && (status.st_mode & 0111) == 0111;
}

// Whether the file has no hole: the first hole is its end.
bool HasNoHoles(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    // SEEK_HOLE treats the end of a file as a hole, so a file of 28795 bytes without gaps gives
    // 28795 for both seeks, while one that starts with a gap gives 0 for the first. An empty file
    // has no data to search from offset 0, so the seek fails with -1 against an end of 0 and the
    // answer is false.
    const off_t hole = lseek(fd, 0, SEEK_HOLE);
    const off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return hole == end;
}

class FileWorksTest : public TransferTestBase {};

// One row of the open-and-allocate table: the file before, then its length and content afterwards.
// When keepsBytes is false the file must read as sizeAfter zeros, which for a length of 0 means an
// empty file.
struct AllocateCase {
    const char* name;
    bool preallocate;
    // -1: no file before.
    int existing;
    std::uint64_t sizeAfter;
    bool keepsBytes;
};

TEST_F(FileWorksTest, OpenAndAllocateReusesResumesOrRecreates) {
    const std::string content = RandomBytes(1000, 1);
    // The outcome follows from the existing length against the 1000 bytes wanted. A complete file
    // is reused in both modes and a larger one is started anew in both. A half file is kept only
    // without preallocation, where its length of 500 tells how far the content got; a preallocated
    // file has its full length from the start, so there the length says nothing about progress.
    const std::vector<AllocateCase> cases = {
        {"new, preallocated", true, -1, 1000, false},
        {"complete, preallocated", true, 1000, 1000, true},
        {"half, preallocated", true, 500, 1000, false},
        {"larger, preallocated", true, 1500, 1000, false},
        {"new, not preallocated", false, -1, 0, false},
        {"half, not preallocated", false, 500, 500, true},
        {"complete, not preallocated", false, 1000, 1000, true},
        {"larger, not preallocated", false, 1500, 0, false},
    };
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("sub/f.bin", content, 256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own starting state; a file left by the row before would turn a new
        // file into a reused one.
        std::remove((dest / "sub/f.bin").c_str());
        if (c.existing >= 0) {
            // The existing file is cut from the content followed by 500 foreign bytes: 500 takes
            // half of the content, 1000 exactly all of it, and 1500 the content with the foreign
            // tail.
            dest.Write("sub/f.bin", (content + RandomBytes(500, 2)).substr(0, c.existing));
        }
        auto transfer = MakeTransfer(package);
        transfer->ParamsMutableUnsafe().preallocate = c.preallocate;
        auto fileData = TransferSharedFileData::Create("sub/f.bin", content.size());
        auto work = OpenAndAllocateFileWork::Create(transfer, fileData);
        const WorkStatus status = work->Execute();
        ASSERT_EQ(status.result, WorkResult::Success);
        ASSERT_TRUE(fileData->file);
        EXPECT_EQ(fileData->file->Size(), c.sizeAfter);
        const std::string after = dest.Read("sub/f.bin");
        if (c.keepsBytes) {
            // For the half file this compares the first 500 bytes, so the old bytes must be
            // untouched and nothing may follow them yet.
            EXPECT_EQ(after, content.substr(0, c.sizeAfter));
        } else {
            EXPECT_EQ(after, std::string(c.sizeAfter, '\0'));
        }
        // The work put the open file into fileData, which the test shares with it; Reset has to
        // take the file out again, not just clear the work's own state.
        work->Reset();
        EXPECT_FALSE(fileData->file);
    }
}

// One row of the whole-file table. The file beforehand is a prefix of the content with garbage
// bytes appended, so it is longer than the manifest says only when existing covers the whole
// content.
struct TransferCase {
    const char* name;
    bool preallocate;
    // Bytes of the correct content already on disk; -1 for none.
    long existing;
    // Extra bytes after them (a file larger than the manifest).
    std::size_t garbage;
};

TEST_F(FileWorksTest, TransfersAFileIntoABytewiseCopy) {
    const std::uint64_t chunk = 4096;
    // This makes 28795 bytes: seven full chunks and a last one of 123 bytes, so a file fetched
    // from nothing takes eight requests, the last for a short range.
    const std::string content = RandomBytes(7 * chunk + 123, 11);
    const std::vector<TransferCase> cases = {
        {"new, preallocated", true, -1, 0},
        {"new, through write caches", false, -1, 0},
        {"half, resumed", false, static_cast<long>(3 * chunk + 10), 0},
        {"larger than the manifest", false, static_cast<long>(content.size()), 77},
    };
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("dir/f.bin", content, chunk);
    ServeFiles(*package, *nodes[0]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The node's log runs on from row to row, so it is emptied for the count of ranges below
        // to belong to this row alone.
        nodes[0]->ClearRequests();
        std::remove((dest / "dir/f.bin").c_str());
        // The condition also guards substr, where -1 would turn into a huge count and write the
        // whole content for a file that should be absent.
        if (c.existing >= 0) {
            dest.Write("dir/f.bin", content.substr(0, c.existing) + RandomBytes(c.garbage, 3));
        }
        auto transfer = MakeTransfer(package);
        transfer->ParamsMutableUnsafe().preallocate = c.preallocate;
        const RunOutcome outcome =
            transfer->Run(TransferSingleFileWork::Create(transfer, package->Files()[0]));
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status->result, WorkResult::Success);
        EXPECT_EQ(ReadFile(dest / "dir/f.bin"), content);
        EXPECT_TRUE(HasNoHoles(dest / "dir/f.bin"));
        EXPECT_EQ(transfer->Counters().Progress(), content.size());
        EXPECT_EQ(transfer->Counters().Verified(), content.size());
        // A peak equal to the size means that progress did not run past the total on the way. This
        // matters most for the larger file, whose old bytes must not be counted on top of the
        // fetched ones.
        EXPECT_EQ(transfer->Counters().PeakProgress(), content.size());
        // A resumed file asks only for the chunks it does not hold whole.
        const std::size_t expectedRequests =
            c.existing >= 0 && c.garbage == 0 ? 8 - c.existing / chunk : 8;
        // The half file holds 12298 bytes, and 12298 / 4096 is 3 whole chunks, so 8 - 3 leaves 5
        // requests; the 10 bytes in the fourth chunk save none. The larger file gets no credit for
        // its correct first 28795 bytes and asks for all 8.
        EXPECT_EQ(RangesOf(0, "/packages/pa/pk/1/dir/f.bin").size(), expectedRequests);
        EXPECT_EQ(transfer->ClosedFiles(), std::vector<std::string>{"dir/f.bin"});
    }
}

// One kind of interference. The change runs on a second thread while the transfer is writing, so
// it works on paths alone and touches none of the transfer's objects.
struct ChangeCase {
    const char* name;
    // Done to the file (or the destination) once the first two chunks are on disk.
    std::function<void(const std::string& folder, const std::string& file)> change;
    // The file completes with the right bytes; otherwise the transfer stops at a retryable
    // error and claims nothing.
    bool completes;
};

// Something else changes the file while its chunks arrive: the check at the close notices, and
// the chunks that no longer hold their bytes are fetched again; a file whose folder is gone is
// never reported complete.
TEST_F(FileWorksTest, AFileChangedUnderneathIsFetchedAgainNotCompletedBlind) {
    const std::uint64_t chunk = 4096;
    const std::string content = RandomBytes(8 * chunk, 21);
    const std::vector<ChangeCase> cases = {
        {"cut short", [](const std::string&, const std::string& file) {
             // The writer's descriptor stays valid after the cut, and a later write at offset 8192
             // or beyond stretches the file again with zeros in front. The length can therefore
             // come out right although the first two chunks are lost.
             ASSERT_EQ(truncate(file.c_str(), 0), 0);
         }, true},
        {"removed", [](const std::string&, const std::string& file) {
             // Unlinking takes away only the name: writes through an open descriptor still
             // succeed, but go to a file that the path no longer reaches.
             ASSERT_EQ(unlink(file.c_str()), 0);
         }, true},
        {"replaced", [](const std::string& folder, const std::string& file) {
             // The substitute is created inside the destination, so the rename stays within one
             // filesystem and swaps the file in a single step.
             const std::string other = folder + "/other";
             // The substitute has the right length and other bytes, so a look at the size alone
             // would not reveal it. The temporary stream closes at the end of this statement,
             // which writes out its buffer before the rename.
             std::ofstream(other) << RandomBytes(8 * 4096, 22);
             ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
         }, true},
        // Last: the destination does not come back.
        {"destination removed", [](const std::string& folder, const std::string&) {
             std::filesystem::remove_all(folder);
         }, false},
    };
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("dir/f.bin", content, chunk);
    ServeFiles(*package, *nodes[0]);
    FaultPlan slow;
    // At 65536 bytes a second a chunk of 4096 takes about 62 ms, long against the changer's poll
    // of 5 ms, so the change falls while later chunks are still to come.
    slow.trickleBytesPerSecond = 64 * 1024;
    nodes[0]->SetFaultPlan(slow);
    // One chunk at a time, so that the first two are on disk when the third is asked for.
    env.config.maxParallelWorks = 1;
    const std::string url = "/packages/pa/pk/1/dir/f.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nodes[0]->ClearRequests();
        std::filesystem::remove_all(dest / "dir");
        auto transfer = MakeTransfer(package);
        transfer->ParamsMutableUnsafe().preallocate = true;
        std::thread changer([&] {
            // Two chunks of 4096 put the third at offset 8192, so the prefix is bytes=8192- and
            // the dash keeps it from matching a longer offset that begins with the same digits.
            const std::string third = "bytes=" + std::to_string(2 * chunk) + "-";
            // 2000 rounds of 5 ms bound the wait to roughly ten seconds, after which the test
            // fails instead of hanging in the join.
            for (int i = 0; i < 2000; ++i) {
                for (const auto& range : RangesOf(0, url)) {
                    // Returning here ends the thread's function, so the change is made once
                    // although the range stays in the log.
                    if (range.rfind(third, 0) == 0) return c.change(dest.Path(), dest / "dir/f.bin");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ADD_FAILURE() << "the third chunk was never asked for";
        });
        const RunOutcome outcome =
            transfer->Run(TransferSingleFileWork::Create(transfer, package->Files()[0]));
        // The thread refers to locals of this round and may still be inside the change, so it has
        // to end before the results are read and the locals go away.
        changer.join();
        const bool succeeded = outcome.completed && outcome.status->result == WorkResult::Success;
        EXPECT_EQ(succeeded, c.completes);
        // With the destination gone there is no file to compare and no full count to expect.
        if (!c.completes) continue;
        EXPECT_EQ(ReadFile(dest / "dir/f.bin"), content);
        EXPECT_EQ(transfer->Counters().Progress(), content.size());
        EXPECT_EQ(transfer->Counters().Verified(), content.size());
        // The first chunk was fetched again.
        const auto ranges = RangesOf(0, url);
        // The range is bytes=0-4095. It appears once from the first pass and once more because the
        // change destroyed bytes that had already been written.
        EXPECT_EQ(std::count(ranges.begin(), ranges.end(),
                             "bytes=0-" + std::to_string(chunk - 1)),
                  2);
    }
}

// A small file gets its length without a reservation, so a volume that fills up shows only in
// the chunk's writes: that is still a lack of space, retryable, and once there is room again the
// file completes.
TEST_F(FileWorksTest, ASmallFileMeetingAFullVolumeInItsWritesLacksSpace) {
    const std::string content = RandomBytes(30000, 21);
    // A size at or above the threshold would not take the path under test, so a lowered threshold
    // stops the test here instead of letting it pass for another reason.
    ASSERT_LT(content.size(), file::SharedFile::kReserveThreshold);
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("s.bin", content, 64 * 1024);
    ServeFiles(*package, *nodes[0]);
    auto transfer = MakeTransfer(package);
    auto fileData = TransferSharedFileData::Create("s.bin", content.size());
    // The file is opened before the limit is set, so the failure further down comes from writing
    // the chunk and not from opening. The 30000 bytes fit into one chunk of 65536.
    ASSERT_EQ(OpenAndAllocateFileWork::Create(transfer, fileData)->Execute().result,
              WorkResult::Success);
    struct stat status {};
    ASSERT_EQ(stat((dest / "s.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(status.st_blocks, 0);  // nothing reserved

    // Files of this process may not grow past 10000 bytes now: the writes fail with EFBIG, as
    // they would with ENOSPC on a full volume (and without SIGXFSZ).
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; with the signal ignored, a write past the
    // limit returns an error that the work can turn into a status.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    limited.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const RunOutcome full = transfer->Run(
        LazyParallelTransferMultipleChunksWork::Create(transfer, package->Files()[0], fileData));
    // The limit holds for the whole process, so it is lifted before the outcome is checked: a
    // failed ASSERT returns at once and would leave later tests limited.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(full.completed);
    ASSERT_TRUE(full.status);
    EXPECT_EQ(full.status->result, WorkResult::RetryableError);
    EXPECT_EQ(ErrorOf(*full.status), TransferError::InsufficientSpace);

    // The same transfer carries on after the failure, now with the work that opens the file
    // itself, and has to complete whatever the cut-off write left behind.
    const RunOutcome done =
        transfer->Run(TransferSingleFileWork::Create(transfer, package->Files()[0]));
    ASSERT_TRUE(done.completed);
    EXPECT_EQ(done.status->result, WorkResult::Success);
    EXPECT_EQ(ReadFile(dest / "s.bin"), content);
}

// A length of 0 gives no chunk to fetch, so creating the file and reporting it closed cannot
// depend on a chunk arriving.
TEST_F(FileWorksTest, AnEmptyFileIsCreatedAndClosedWithoutRequests) {
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("empty.dat", "", 4096);
    ServeFiles(*package, *nodes[0]);
    auto transfer = MakeTransfer(package);
    const RunOutcome outcome =
        transfer->Run(TransferSingleFileWork::Create(transfer, package->Files()[0]));
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status->result, WorkResult::Success);
    struct stat status {};
    ASSERT_EQ(stat((dest / "empty.dat").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_EQ(transfer->ClosedFiles(), std::vector<std::string>{"empty.dat"});
}

TEST_F(FileWorksTest, PackagesWithAndWithoutRunFile) {
    for (bool withRunFile : {true, false}) {
        SCOPED_TRACE(withRunFile);
        // The version is part of the address, so the two rounds ask for different URLs on the same
        // node.
        auto package = std::make_shared<TestPackage>("pa", "pk", withRunFile ? "1" : "2");
        package->Add("bin/run", RandomBytes(5000, 1), 1024, withRunFile)
            .Add("a.dat", RandomBytes(3000, 2), 1024)
            .Add("b/c.dat", RandomBytes(1024, 3), 1024);
        ServeFiles(*package, *nodes[0]);
        auto transfer = MakeTransfer(package);
        const RunOutcome outcome = transfer->Run(TransferMultipleFilesWork::Create(transfer));
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status->result, WorkResult::Success);
        for (const auto& [path, content] : package->Contents()) {
            EXPECT_EQ(ReadFile(dest / path), content) << path;
        }
        // The three files add up to 5000 + 3000 + 1024 bytes.
        EXPECT_EQ(transfer->Counters().Verified(), 9024u);
        EXPECT_EQ(transfer->ClosedFiles().size(), 3u);
        if (withRunFile) {
            // The run file is complete before any other file starts.
            const auto requests = nodes[0]->Requests();
            const std::string runUrl = "/packages/pa/pk/1/bin/run";
            // firstOther starts at the number of requests, which stands for none seen, and only
            // the first other path replaces it; lastRun moves on with each request for the run
            // file. Five run requests at 0 to 4 and another file at 5 give 4 and 5.
            std::size_t lastRun = 0, firstOther = requests.size();
            for (std::size_t i = 0; i < requests.size(); ++i) {
                if (requests[i].path == runUrl) {
                    lastRun = i;
                } else if (firstOther == requests.size()) {
                    firstOther = i;
                }
            }
            // 5000 bytes in chunks of 1024 are four full chunks and a rest of 904.
            EXPECT_EQ(RangesOf(0, runUrl).size(), 5u);
            EXPECT_LT(lastRun, firstOther);
        }
        // The next round uses the same names and has to find them absent, or it would start from
        // complete files.
        for (const auto& path : {"bin/run", "a.dat", "b/c.dat"}) std::remove((dest / path).c_str());
    }
}

// The files of a transfer are opened from its destination folder as found when the transfer
// started, for as long as its works live: a folder moved away meanwhile keeps receiving them.
TEST_F(FileWorksTest, TheDestinationIsHeldOpenWhileTheFilesWorksLive) {
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("a.dat", RandomBytes(3000, 2), 1024).Add("b/c.dat", RandomBytes(1024, 3), 1024);
    ServeFiles(*package, *nodes[0]);
    auto transfer = MakeTransfer(package);
    // The test keeps its own reference, so the work outlives the run and with it the hold on the
    // destination.
    auto work = TransferMultipleFilesWork::Create(transfer);
    const RunOutcome outcome = transfer->Run(work);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status->result, WorkResult::Success);
    TempDir moved;
    // From here the path names a new, empty folder while the old one lives on elsewhere. Where a
    // probe lands tells whether the filesystem used the folder it holds or looked the path up
    // again.
    ASSERT_EQ(std::rename(dest.Path().c_str(), (moved / "dest").c_str()), 0);
    ASSERT_EQ(mkdir(dest.Path().c_str(), 0755), 0);
    const auto probe = [&](const std::string& name) {
        env.filesystem.OpenSharedFile(dest.Path(), name, file::OpenType::CreateNew, true);
    };
    probe("held.probe");
    EXPECT_EQ(ReadFile(moved / "dest/a.dat"), package->Contents().at("a.dat"));
    EXPECT_TRUE(std::ifstream(moved / "dest/held.probe").good());
    // Giving up the work releases the folder, so the next open resolves the path afresh and
    // reaches the new one.
    work.reset();
    probe("released.probe");
    EXPECT_TRUE(std::ifstream(dest / "released.probe").good());
}

// The same mistake shows in two ways: creating the files work directly throws, while the work that
// constructs it during a transfer turns the failure into an Error status and leaves the deferred
// work unassigned.
TEST_F(FileWorksTest, AnEmptyPackageEndsInAnInternalError) {
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    auto transfer = MakeTransfer(package);
    EXPECT_THROW(TransferMultipleFilesWork::Create(transfer), std::logic_error);

    auto deferred = DeferredWork::Create(env.logManager->CompletionLogger(false));
    auto construct = ConstructTransferFromPackageWork::Create(transfer, deferred);
    WorkStatus status = construct->Execute();
    EXPECT_EQ(status.result, WorkResult::Error);
    auto data = std::dynamic_pointer_cast<TransferStatusData>(status.data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->ToTransferError(), TransferError::Internal);
    EXPECT_FALSE(deferred->CheckWork());
}

// A deferred work accepts its real work once. The second run has to report a status instead of
// replacing the first assignment or letting an exception out.
TEST_F(FileWorksTest, ConstructingTwiceIsAnInternalError) {
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("f", "x", 16);
    auto transfer = MakeTransfer(package);
    auto deferred = DeferredWork::Create(env.logManager->CompletionLogger(false));
    auto construct = ConstructTransferFromPackageWork::Create(transfer, deferred);
    EXPECT_EQ(construct->Execute().result, WorkResult::Success);
    EXPECT_TRUE(deferred->CheckWork());
    const WorkStatus again = construct->Execute();
    EXPECT_EQ(again.result, WorkResult::Error);
    auto data = std::dynamic_pointer_cast<WorkErrorData>(again.data);
    ASSERT_TRUE(data);
    EXPECT_EQ(
        data->ErrorMessage(),
        "ConstructTransferFromPackageWork::ExecuteTask failed; DeferredWork already assigned");
}

TEST_F(FileWorksTest, PreallocationFollowsTheVolume) {
    // The information flag says whether a successful status carries data. It does for the volume
    // whose kind cannot be told: the question threw, the work falls back to preallocating, and the
    // reason is attached with TransferError::None so that it does not count as a failure.
    struct Case {
        TestFilesystem::VolumeKind kind;
        bool preallocate;
        bool information;
    };
    const std::vector<Case> cases = {
        {TestFilesystem::VolumeKind::Usb, false, false},
        {TestFilesystem::VolumeKind::Fixed, true, false},
        {TestFilesystem::VolumeKind::Unclassified, true, true},
    };
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        env.filesystem.SetVolumeKind(c.kind);
        auto transfer = MakeTransfer(package);
        // Starting from the opposite of the expected value makes the check below pass only if the
        // work itself set it.
        transfer->ParamsMutableUnsafe().preallocate = !c.preallocate;
        auto work = CheckPreallocateWork::Create(transfer);
        const WorkStatus status = work->Execute();
        EXPECT_EQ(status.result, WorkResult::Success);
        EXPECT_EQ(transfer->ParamsUnsafe().preallocate, c.preallocate);
        auto data = std::dynamic_pointer_cast<TransferErrorData>(status.data);
        EXPECT_EQ(static_cast<bool>(data), c.information);
        if (data) {
            EXPECT_EQ(data->ToTransferError(), TransferError::None);
            EXPECT_EQ(data->ErrorMessage(), "Volume::IsUsb threw an exception");
        }
        boost::property_tree::ptree tree;
        work->Describe(tree);
        EXPECT_EQ(tree.get<std::string>("preallocate"), c.preallocate ? "true" : "false");
        EXPECT_EQ(tree.get<std::string>("transferId"), "T1");
    }
}

TEST_F(FileWorksTest, ProgramsBecomeExecutableAndDataDoesNot) {
    // A real program gives the tool genuine leading bytes, since its name carries no extension
    // that would mark it as executable.
    const std::string elf = ReadFile("/bin/true");
    ASSERT_GT(elf.size(), 64u);
    // A package of many files is looked at by several threads; every file gets its answer, and
    // a failure in any of them ends the work.
    for (const std::size_t dataFiles : {0, 1500}) {
        SCOPED_TRACE(dataFiles);
        // Each round has its own folder, so the files and modes left by the first cannot influence
        // the second.
        const std::string in = dataFiles == 0 ? "few/" : "many/";
        auto package = std::make_shared<TestPackage>("pa", "pk", "1");
        for (std::size_t i = 0; i < dataFiles; ++i) {
            // Never a program signature by chance.
            package->Add(in + "d/" + std::to_string(i) + ".bin", "D" + RandomBytes(63, i), 1024);
        }
        package->Add(in + "run.sh", "#!/bin/sh\necho hi\n", 1024)
            .Add(in + "bin/tool", elf, 65536)
            .Add(in + "data.bin", RandomBytes(4096, 4), 1024);
        for (const auto& [path, content] : package->Contents()) {
            dest.Write(path, content);
            // No execute bit is set at the start, so one found afterwards comes from the work.
            ASSERT_EQ(chmod((dest / path).c_str(), 0644), 0);
        }
        auto transfer = MakeTransfer(package);
        EXPECT_EQ(AllowExecuteWork::Create(transfer)->Execute().result, WorkResult::Success);
        for (const auto& [path, content] : package->Contents()) {
            EXPECT_EQ(IsExecutable(dest / path), path == in + "run.sh" || path == in + "bin/tool")
                << path;
        }

        // A missing file cannot be opened: not retryable.
        std::remove((dest / (in + "data.bin")).c_str());
        ASSERT_EQ(chmod((dest / (in + "run.sh")).c_str(), 0644), 0);
        // One file that cannot be opened, out of 3 in the small round and 1503 in the large one,
        // must be enough to end the work with FileAccess.
        const WorkStatus status = AllowExecuteWork::Create(transfer)->Execute();
        EXPECT_EQ(status.result, WorkResult::Error);
        auto data = std::dynamic_pointer_cast<TransferStatusData>(status.data);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->ToTransferError(), TransferError::FileAccess);
    }
}

}  // namespace
}  // namespace qrn
