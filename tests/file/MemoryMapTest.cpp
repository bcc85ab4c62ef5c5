/*
 * Tests access to a window of a file through memory maps and positioned data, and how a SIGBUS
 * raised by a shrunken file becomes an exception. The fixture writes a file into a temporary
 * directory and opens it; a test then asks for a window and compares what it yields with the bytes
 * written. The fault tests cut a file to zero after mapping it, so that a touch raises the signal,
 * and expect InvalidMap on the touching thread. The last test forks children to see whether a
 * forwarded signal ends them.
 */
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qrn/file/Filesystem.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/file/SharedFile.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "posix/SigBusHandler.h"

namespace qrn::file {
namespace {

namespace fs = boost::filesystem;
using testing::Pattern;
using testing::ThrownKind;

class MemoryMapTest : public ::testing::Test {
protected:
    // The content goes to disk first because OpenExisting creates nothing and fails on a missing
    // file.
    std::shared_ptr<SharedFile> Make(const std::string& name, const std::string& content) {
        dir_.Write(name, content);
        return filesystem_->OpenSharedFile(dir_.Path(), name, OpenType::OpenExisting, true);
    }

    // Mapping offsets must be multiples of the page size, which differs between machines, so the
    // tests derive their windows from it.
    const std::size_t page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::shared_ptr<Filesystem> filesystem_ = MakeFilesystem();
    qrn::testing::TempDir dir_;
};

// Windows that start inside a page map from the page boundary but expose only the window.
TEST_F(MemoryMapTest, WindowsOffPageBoundaries) {
    const std::string content = Pattern(3 * page_ + 100);
    const auto file = Make("f", content);
    // Both bounds are inclusive file offsets. With 4096-byte pages the rows are one byte, the rest
    // of page 0, two bytes across a boundary, 4103..8201 (4099 bytes) and 100..12387, which ends
    // on the file's last byte.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {
        {0, 0},
        {1, page_ - 1},
        {page_ - 1, page_},
        {page_ + 7, 2 * page_ + 9},
        {100, content.size() - 1},
    };
    for (const auto& [begin, end] : windows) {
        SCOPED_TRACE(std::to_string(begin) + ".." + std::to_string(end));
        const auto map = file->CreateMemoryMap(begin, end);
        const std::size_t length = end - begin + 1;
        EXPECT_EQ(map->GetPointer(), begin);
        EXPECT_EQ(std::memcmp(map->ReadAll(), content.data() + begin, length), 0);
        std::string seen;
        // The callback assigns and does not append, so the comparison holds only if the whole
        // window arrives in one call.
        map->ProcessAll([&](const std::uint8_t* bytes, std::size_t count) {
            seen.assign(reinterpret_cast<const char*>(bytes), count);
        });
        EXPECT_EQ(seen, content.substr(begin, length));
        map->Fetch();
        EXPECT_EQ(ThrownKind([&] { map->SetPointer(end + 1); }), "OutOfBounds");
        // At begin 0 the subtraction would wrap to the largest unsigned value, which is not a
        // position just below the window.
        if (begin > 0) {
            EXPECT_EQ(ThrownKind([&] { map->SetPointer(begin - 1); }), "OutOfBounds");
        }
    }
}

// A map and positioned data are two ways to the same window: they must behave alike.
TEST_F(MemoryMapTest, ReadAndWriteThroughTheWindow) {
    using Factory = std::shared_ptr<MemoryMappedData> (SharedFile::*)(std::uint64_t, std::uint64_t);
    const std::pair<const char*, Factory> kinds[] = {
        {"memory map", &SharedFile::CreateMemoryMap},
        {"positioned data", &SharedFile::CreatePositionedData},
    };
    for (const auto& [kind, create] : kinds) {
        SCOPED_TRACE(kind);
        const std::string content = Pattern(3 * page_);
        // The round before changed this file, and the expected bytes are built from the untouched
        // pattern, so it is written anew.
        auto file = Make("f", content);
        // With 4096-byte pages this is 4106..9105: 5000 bytes that start inside a page, cross a
        // boundary and need more than one block.
        const std::uint64_t begin = page_ + 10, end = begin + 5000 - 1;
        // The bounds are inclusive, so 3 * page_ lies one byte past the end of the file, and both
        // kinds refuse it at creation.
        EXPECT_EQ(ThrownKind([&] { ((*file).*create)(begin, 3 * page_); }), "InvalidMap");
        const auto map = ((*file).*create)(begin, end);
        // The window stays usable without the file object that made it.
        file.reset();

        BoundedData::Block block{};
        // The count is cut to the block's 4096 bytes, so asking for 10000 from a 5000-byte window
        // does not throw.
        EXPECT_EQ(map->Read(block, 10000), 4096u);
        EXPECT_EQ(std::string(block.begin(), block.end()), content.substr(begin, 4096));
        EXPECT_EQ(map->GetPointer(), begin + 4096);
        // Fewer than a block remain: the read may not pass the window.
        EXPECT_EQ(ThrownKind([&] { map->Read(block, 4096); }), "OutOfBounds");
        // The refused read did not move the pointer, so the remaining 904 bytes still come out and
        // end exactly at the window's end.
        EXPECT_EQ(map->Read(block, 5000 - 4096), 5000u - 4096u);
        EXPECT_EQ(map->Read(block, 0), 0u);
        EXPECT_EQ(map->Read(0), nullptr);

        map->SetPointer(begin + 100);
        const std::string data(300, 'Z');
        EXPECT_EQ(map->Write(data.data(), data.size()), data.size());
        EXPECT_EQ(map->GetPointer(), begin + 400);
        // Two bytes are left from here. The refused write of three must neither store a part nor
        // move the pointer, or the write of two would miss its place.
        map->SetPointer(end - 1);
        EXPECT_EQ(ThrownKind([&] { map->Write(data.data(), 3); }), "OutOfBounds");
        EXPECT_EQ(map->Write(data.data(), 2), 2u);
        map->Flush();

        std::string expected = content;
        // The comparison covers the whole file, so a byte written outside the window would show up
        // as well.
        expected.replace(begin + 100, 300, data);
        expected.replace(end - 1, 2, "ZZ");
        EXPECT_EQ(testing::ReadFile(dir_ / "f"), expected);
        // Reads in place see what was written.
        std::string seen;
        // The pointer stands at the end of the window after the writes; ProcessAll still hands
        // over the window from its start.
        map->ProcessAll([&](const std::uint8_t* bytes, std::size_t count) {
            seen.assign(reinterpret_cast<const char*>(bytes), count);
        });
        EXPECT_EQ(seen, expected.substr(begin, 5000));
        EXPECT_EQ(std::memcmp(map->ReadAll(), expected.data() + begin, 5000), 0);
        map->SetPointer(begin + 100);
        EXPECT_EQ(std::memcmp(map->Read(300), data.data(), 300), 0);
    }
}

// Streaming over a window larger than one piece sees every byte once, in order, and a file that
// shrank underneath is reported instead of read short.
TEST_F(MemoryMapTest, PositionedDataStreamsItsWindowInPieces) {
    const std::string content = Pattern(600 * 1024 + 3);
    const auto file = Make("f", content);
    const auto data = file->CreatePositionedData(1, content.size() - 1);
    std::string seen;
    int pieces = 0;
    data->ProcessPieces([&](const std::uint8_t* bytes, std::size_t count) {
        // Appending makes a lost, repeated or misplaced piece visible in the comparison.
        seen.append(reinterpret_cast<const char*>(bytes), count);
        ++pieces;
    });
    EXPECT_EQ(seen, content.substr(1));
    EXPECT_GE(pieces, 3);
    // The window starts at 1, so 999 of its 614402 bytes are left. The failure has the same kind
    // as a fault in a map, so callers handle both alike.
    fs::resize_file(dir_ / "f", 1000);
    EXPECT_EQ(ThrownKind([&] { data->ProcessPieces([](const std::uint8_t*, std::size_t) {}); }),
              "InvalidMap");
}

sigset_t CurrentMask() {
    sigset_t mask;
    sigemptyset(&mask);
    // With a null set the call changes nothing and just reports the mask of the calling thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

// A map whose file shrank faults on the next touch; each access reports it on its own.
TEST_F(MemoryMapTest, TruncatedFileMakesEveryAccessThrow) {
    struct Case {
        std::string name;
        std::function<void(MemoryMappedData&)> access;
    };
    const std::vector<Case> cases = {
        {"Read",
         [](MemoryMappedData& m) {
             BoundedData::Block block;
             m.SetPointer(m.GetLowerBound() + 2 * 4096);
             m.Read(block, 100);
         }},
        {"Write",
         [](MemoryMappedData& m) {
             m.SetPointer(m.GetUpperBound() - 10);
             m.Write("0123456789", 10);
         }},
        {"ProcessAll",
         [](MemoryMappedData& m) {
             m.ProcessAll([](const std::uint8_t* bytes, std::size_t count) {
                 // The volatile store keeps the compiler from dropping the load. The fault thus
                 // happens in the caller's callback, which must be guarded like the map's own
                 // code.
                 volatile std::uint8_t sink = bytes[count - 1];
                 (void)sink;
             });
         }},
        {"Fetch", [](MemoryMappedData& m) { m.Fetch(); }},
    };
    const sigset_t before = CurrentMask();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = Make("f-" + c.name, Pattern(4 * page_));
        const auto map = file->CreateMemoryMap(1, 4 * page_ - 1);
        // Fetching while the file is whole shows that the map works, so the later failure comes
        // from the cut.
        map->Fetch();
        // Length zero leaves no page backed by the file. After a cut inside a page, the rest of
        // that page would still read as zeros without a fault.
        fs::resize_file(dir_ / ("f-" + c.name), 0);
        EXPECT_EQ(ThrownKind([&] { c.access(*map); }), "InvalidMap");
        // The mask in force before the fault is back: a second fault is caught as well.
        EXPECT_EQ(sigismember(&before, SIGBUS), 0);
        // By default a signal is blocked while its handler runs, and a fault taken while SIGBUS is
        // blocked ends the process instead of reaching the handler.
        const sigset_t after = CurrentMask();
        EXPECT_EQ(sigismember(&after, SIGBUS), 0);
        EXPECT_EQ(ThrownKind([&] { c.access(*map); }), "InvalidMap");
    }
}

// A signal action belongs to the whole process, but the fault must be resolved on the thread that
// touched the page. Two promises fix the order: the reader enters its callback, this thread
// faults, and then the reader goes on.
TEST_F(MemoryMapTest, FaultStaysOnTheFaultingThread) {
    const auto healthy = Make("healthy", Pattern(4 * page_, 1));
    const auto doomed = Make("doomed", Pattern(4 * page_, 2));
    const auto healthyMap = healthy->CreateMemoryMap(0, 4 * page_ - 1);
    const auto doomedMap = doomed->CreateMemoryMap(0, 4 * page_ - 1);

    std::promise<void> inside;
    std::promise<void> faulted;
    std::shared_future<void> faultedSeen = faulted.get_future().share();
    std::string seen;
    // The other thread is in the middle of a guarded access while this one faults.
    std::thread reader([&] {
        healthyMap->ProcessAll([&](const std::uint8_t* bytes, std::size_t count) {
            // A promise can be set once, so this also relies on ProcessAll calling back a single
            // time.
            inside.set_value();
            faultedSeen.wait();
            seen.assign(reinterpret_cast<const char*>(bytes), count);
        });
    });
    inside.get_future().wait();
    fs::resize_file(dir_ / "doomed", 0);
    // This must not become an ASSERT: returning here would destroy a joinable thread, which
    // terminates the process.
    EXPECT_EQ(ThrownKind([&] { doomedMap->Fetch(); }), "InvalidMap");
    faulted.set_value();
    reader.join();
    EXPECT_EQ(seen, Pattern(4 * page_, 1));

    // And the reverse: a fault on another thread does not reach this one.
    std::string otherKind;
    std::thread faulting([&] { otherKind = ThrownKind([&] { doomedMap->Fetch(); }); });
    faulting.join();
    EXPECT_EQ(otherKind, "InvalidMap");
    BoundedData::Block block;
    EXPECT_EQ(healthyMap->Read(block, 4096), 4096u);
}

// The inner access starts and ends within the outer callback, and the outer page is touched after
// that. The fault is caught only if leaving the inner access put the outer handler back in force.
TEST(SigBusHandlerTest, NestedHandlersRestoreTheOuterOne) {
    qrn::testing::TempDir dir;
    const auto filesystem = MakeFilesystem();
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    dir.Write("f", std::string(2 * page, 'x'));
    dir.Write("g", std::string(2 * page, 'y'));
    const auto f = filesystem->OpenSharedFile(dir.Path(), "f", OpenType::OpenExisting, false);
    const auto g = filesystem->OpenSharedFile(dir.Path(), "g", OpenType::OpenExisting, false);
    const auto outer = f->CreateMemoryMap(0, 2 * page - 1);
    const auto inner = g->CreateMemoryMap(0, 2 * page - 1);
    fs::resize_file(dir / "f", 0);
    std::string innerKind;
    EXPECT_EQ(ThrownKind([&] {
                  outer->ProcessAll([&](const std::uint8_t* bytes, std::size_t count) {
                      // A healthy nested access, then a fault in the outer window.
                      innerKind = ThrownKind([&] { inner->Fetch(); });
                      volatile std::uint8_t sink = bytes[count - 1];
                      (void)sink;
                  });
              }),
              "InvalidMap");
    // The variable is set inside the callback, so this also shows that the callback ran before the
    // outer fault.
    EXPECT_EQ(innerKind, "none");
    EXPECT_TRUE(posix::globalSigBusHandlerSeed.Succeeded());
}

// How a child that forwards one SIGBUS to `previous` ends: the signal that ended it, or 0 when
// it went on.
int SignalEndingForward(struct sigaction previous, int code) {
    // The expected outcome may be death by signal, so the forwarding runs in a child and the
    // parent reads its wait status.
    const pid_t pid = fork();
    if (pid == 0) {
        siginfo_t info{};
        info.si_signo = SIGBUS;
        info.si_code = code;
        posix::ForwardSigBus(previous, SIGBUS, &info, nullptr);
        // Reached when forwarding returns. _exit skips the exit handlers and stream buffers the
        // child copied from the test runner.
        _exit(0);
    }
    int status = 0;
    // A failed fork or wait gives -1, which matches neither expected outcome and so fails the
    // test.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(SigBusHandlerTest, AFaultOutsideAGuardedAccessReachesTheEarlierAction) {
    struct Case {
        const char* name;
        void (*handler)(int);
        int flags;
        int code;  // BUS_ADRERR from the kernel, SI_USER from kill
        int endedBy;
    };
    // Returning from a real fault would run the same instruction again, so an ignored fault must
    // still end the process, while a signal sent by a process can be dropped. SA_SIGINFO on
    // SIG_DFL or SIG_IGN must not lead to calling those values as functions.
    const std::vector<Case> cases = {
        {"default", SIG_DFL, 0, BUS_ADRERR, SIGBUS},
        {"default, flagged for siginfo", SIG_DFL, SA_SIGINFO, BUS_ADRERR, SIGBUS},
        {"ignored, flagged for siginfo, a fault", SIG_IGN, SA_SIGINFO, BUS_ADRERR, SIGBUS},
        {"ignored, a fault", SIG_IGN, 0, BUS_ADRERR, SIGBUS},
        {"ignored, sent by a process", SIG_IGN, SA_SIGINFO, SI_USER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction previous {};
        previous.sa_handler = c.handler;
        previous.sa_flags = c.flags;
        sigemptyset(&previous.sa_mask);
        EXPECT_EQ(SignalEndingForward(previous, c.code), c.endedBy);
    }
}

}  // namespace
}  // namespace qrn::file
