/*
 * Checks how a shared file treats open types, windows, positions, sizes, clones, permissions and
 * text, using real files in a temporary directory. A test prepares a file by path or creates it by
 * opening, works through the file object, and often reads the result back by path, so that the
 * object's own account is not the sole evidence. Bounds are absolute offsets, inclusive at both
 * ends, and the position starts at the lower one. Failures are compared as the kind names that
 * ThrownKind returns, with "none" for no exception.
 */
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <sys/stat.h>

#include "qrn/file/Filesystem.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/file/SequentialWriteCache.h"
#include "qrn/file/SharedFile.h"
#include "qrn/file/TextReader.h"
#include "qrn/file/TextWriter.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "TestHelpers.h"

namespace qrn::file {
namespace {

namespace fs = boost::filesystem;
using testing::Pattern;
using testing::ThrownKind;

class SharedFileTest : public ::testing::Test {
protected:
    // The defaults create a missing file and leave the window unbounded; tests of limits pass
    // their own inclusive bounds.
    std::shared_ptr<SharedFile> Open(const std::string& relative,
                                     OpenType type = OpenType::OpenOrCreate,
                                     std::uint64_t lower = 0,
                                     std::uint64_t upper = SharedFile::kWholeFile) {
        return filesystem_->OpenSharedFile(dir_.Path(), relative, type, true, lower, upper);
    }

    std::shared_ptr<Filesystem> filesystem_ = MakeFilesystem();
    qrn::testing::TempDir dir_;
};

TEST_F(SharedFileTest, OpenTypes) {
    dir_.Write("existing", "abc");
    struct Case {
        std::string name, root, relative;
        OpenType type;
        std::string kind;
    };
    // The rows share one directory and depend on their order: the first creates the folder "new",
    // which the last then finds where it wants a file. Missing folders below the root are created,
    // but a missing root is an error.
    const std::vector<Case> cases = {
        {"create with parents", dir_.Path(), "new/deep/file", OpenType::OpenOrCreate, "none"},
        {"open existing", dir_.Path(), "existing", OpenType::OpenOrCreate, "none"},
        {"create new", dir_.Path(), "fresh/file", OpenType::CreateNew, "none"},
        {"create new over existing", dir_.Path(), "existing", OpenType::CreateNew, "InUse"},
        {"existing only", dir_.Path(), "existing", OpenType::OpenExisting, "none"},
        {"existing only, missing", dir_.Path(), "missing", OpenType::OpenExisting, "NotFound"},
        {"missing root", dir_ / "no-root", "f", OpenType::OpenOrCreate, "NotFound"},
        {"folder in the way", dir_.Path(), "new", OpenType::OpenOrCreate, "BadPath"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            ThrownKind([&] { filesystem_->OpenSharedFile(c.root, c.relative, c.type, false); }),
            c.kind);
    }
    EXPECT_TRUE(fs::is_regular_file(dir_ / "new/deep/file"));
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // New files ask for 0644 less the umask: 022 leaves 0644, and 077 leaves 0600.
    EXPECT_EQ(fs::status(dir_ / "new/deep/file").permissions() & 0777, fs::perms(0644 & ~mask));
    // Neither the successful opens nor the refused CreateNew may truncate a file that was there
    // before.
    EXPECT_EQ(dir_.Read("existing"), "abc");
    // Inclusive bounds cannot express an empty window: 10..10 is one byte, and 10..9 is refused.
    EXPECT_EQ(ThrownKind([&] { Open("bad-window", OpenType::OpenOrCreate, 10, 9); }),
              "OutOfBounds");
}

TEST_F(SharedFileTest, PositionedAtLowerBoundAndLimited) {
    dir_.Write("f", Pattern(300));
    const auto file = Open("f", OpenType::OpenExisting, 100, 199);
    EXPECT_EQ(file->GetPointer(), 100u);
    BoundedData::Block block{};
    ASSERT_EQ(file->Read(block, 100), 100u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 100), Pattern(300).substr(100, 100));

    struct Case {
        std::uint64_t position;
        std::size_t count;
        std::string kind;
    };
    // The window ends at 199, so 50 bytes from 150 just fit, while 51 would reach offset 200 and
    // are refused as a whole.
    const std::vector<Case> writes = {
        {100, 100, "none"},
        {150, 50, "none"},
        {150, 51, "OutOfBounds"},
        {199, 1, "none"},
    };
    const std::string data(200, 'w');
    for (const auto& c : writes) {
        SCOPED_TRACE(c.position);
        file->SetPointer(c.position);
        // The inner check on the returned count runs only if the write does not throw; for the
        // refused row the kind alone decides.
        EXPECT_EQ(ThrownKind([&] { EXPECT_EQ(file->Write(data.data(), c.count), c.count); }),
                  c.kind);
    }
    // The last row filled byte 199, so no room is left, yet an empty write still succeeds.
    EXPECT_EQ(file->Write(data.data(), 0), 0u);
    EXPECT_EQ(ThrownKind([&] { file->SetPointer(99); }), "OutOfBounds");
    EXPECT_EQ(ThrownKind([&] { file->SetPointer(200); }), "OutOfBounds");
    // A rejected write leaves the file as it was: 100 pattern bytes, 100 written, 100 pattern.
    const std::string content = testing::ReadFile(dir_ / "f");
    EXPECT_EQ(content,
              Pattern(300).substr(0, 100) + std::string(100, 'w') + Pattern(300).substr(200));
}

TEST_F(SharedFileTest, SetPointerLimits) {
    const auto file = Open("f");
    // Offsets are signed 64-bit values in the system, so 2^63 - 1 is the largest and 2^63 the
    // first that cannot be passed on.
    constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();
    for (const std::uint64_t p : {kMaxOffset + 1, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(p);
        // The exception is caught by hand because its message is checked along with its type.
        try {
            file->SetPointer(p);
            ADD_FAILURE() << "no exception";
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), "SharedFileImpl::SetPointer: pos not representable as off_t");
        }
    }
    // The largest offset is handed to the system, which may or may not accept it.
    try {
        file->SetPointer(kMaxOffset);
        EXPECT_EQ(file->GetPointer(), kMaxOffset);
    } catch (const Exception&) {
    }
    // Whatever became of the huge offset, the object must still accept an ordinary position.
    file->SetPointer(0);
    EXPECT_EQ(file->GetPointer(), 0u);
}

TEST_F(SharedFileTest, ReadIsCappedAtOneBlock) {
    const std::string content = Pattern(10000);
    dir_.Write("f", content);
    const auto file = Open("f");
    BoundedData::Block block{};
    std::string read;
    std::vector<std::size_t> counts;
    // The zero count is recorded before the loop ends, so the list shows that a read at the end of
    // the file returns 0 and does not throw: 4096 + 4096 + 1808 = 10000, then 0.
    for (;;) {
        const std::size_t n = file->Read(block, 10000);
        counts.push_back(n);
        read.append(block.begin(), block.begin() + n);
        if (n == 0) break;
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{4096, 4096, 1808, 0}));
    EXPECT_EQ(read, content);
    EXPECT_EQ(file->Read(block, 0), 0u);
}

TEST_F(SharedFileTest, AllocateRules) {
    struct Case {
        std::string name;
        std::string initial;
        std::uint64_t upper;
        std::uint64_t size;
        std::string kind;
        bool result;
        std::uint64_t sizeAfter;
    };
    // An upper bound of 99 gives a window of 100 bytes, so a size of 100 passes and 101 throws. A
    // file that already holds data is no error: the call returns false and leaves its 3 bytes
    // alone.
    const std::vector<Case> cases = {
        {"empty file, zero", "", SharedFile::kWholeFile, 0, "none", true, 0},
        {"empty file", "", SharedFile::kWholeFile, 3 * 4096 + 5, "none", true, 3 * 4096 + 5},
        {"holds data", "abc", SharedFile::kWholeFile, 100, "none", false, 3},
        {"larger than the window", "", 99, 101, "OutOfBounds", false, 0},
        {"exactly the window", "", 99, 100, "none", true, 100},
    };
    // Lengthening follows the same rules; it only reserves nothing.
    const std::vector<std::pair<std::string, std::function<bool(SharedFile&, std::uint64_t)>>>
        methods = {
            {"Allocate", [](SharedFile& f, std::uint64_t size) { return f.Allocate(size); }},
            {"Lengthen", [](SharedFile& f, std::uint64_t size) { return f.Lengthen(size); }},
            {"Prepare", [](SharedFile& f, std::uint64_t size) { return f.Prepare(size); }},
        };
    for (const auto& [method, call] : methods) {
        for (const auto& c : cases) {
            SCOPED_TRACE(method + ": " + c.name);
            // The method is part of the path, so each combination starts from a file of its own
            // with the initial content.
            const std::string path = dir_.Write(method + "/" + c.name, c.initial);
            const auto file = Open(method + "/" + c.name, OpenType::OpenExisting, 0, c.upper);
            // A call that throws leaves this false, which is what the OutOfBounds row expects.
            bool result = false;
            EXPECT_EQ(ThrownKind([&] { result = call(*file, c.size); }), c.kind);
            EXPECT_EQ(result, c.result);
            // The size is checked through the object and through the path, so a length that is
            // merely remembered would not pass.
            EXPECT_EQ(file->Size(), c.sizeAfter);
            EXPECT_EQ(fs::file_size(path), c.sizeAfter);
        }
        // Bytes added by a new length read as zeros, whether or not space was reserved for them.
        EXPECT_EQ(testing::ReadFile(dir_ / (method + "/exactly the window")),
                  std::string(100, '\0'));
    }
}

// Blocks the volume holds for the file.
std::uint64_t BlocksOf(const std::string& path) {
    struct stat status {};
    // Linux counts st_blocks in units of 512 bytes, whatever the volume's block size. A failed
    // stat also gives 0, which looks like an unreserved file, so check that the file exists first.
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_blocks) : 0;
}

// A small file gets its length without a reservation; from the threshold on, the space is
// reserved.
TEST_F(SharedFileTest, PrepareReservesOnlyFromTheThreshold) {
    const std::uint64_t threshold = SharedFile::kReserveThreshold;
    const struct {
        const char* name;
        std::uint64_t size;
        bool reserved;
    } cases[] = {
        {"small", 20000, false},
        {"just below", threshold - 1, false},
        {"at the threshold", threshold, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = Open(c.name);
        ASSERT_TRUE(file->Prepare(c.size));
        EXPECT_EQ(fs::file_size(dir_ / c.name), c.size);
        if (c.reserved) {
            // The volume hands out whole blocks, so the reserved space may exceed the size but
            // must not fall short of it.
            EXPECT_GE(BlocksOf(dir_ / c.name) * 512, c.size);
        } else {
            // Setting a length alone leaves a sparse file, which has the size but holds no data
            // blocks.
            EXPECT_EQ(BlocksOf(dir_ / c.name), 0u);
        }
    }
}

TEST_F(SharedFileTest, ExecutePermissions) {
    const auto file = Open("f");
    // The mode is read from the volume at each call, so the checks see what the file really has.
    const auto mode = [&] { return fs::status(dir_ / "f").permissions() & 0777; };
    const auto before = mode();
    EXPECT_TRUE(file->AllowExecute());
    // The execute bits of owner, group and others change together and the rest stay: 0644 becomes
    // 0755, then 0644 again.
    EXPECT_EQ(mode(), before | fs::perms(0111));
    EXPECT_TRUE(file->DenyExecute());
    EXPECT_EQ(mode(), before & ~fs::perms(0111));
}

TEST_F(SharedFileTest, ClonesHaveTheirOwnPositionAndWindow) {
    const auto file = Open("f");
    // The clones' windows, 0..499 and 500..999, meet without overlapping and together cover these
    // 1000 bytes.
    ASSERT_TRUE(file->Allocate(1000));
    const auto a = file->Clone(0, 499);
    const auto b = file->Clone(500, 999);
    EXPECT_EQ(a->GetPointer(), 0u);
    EXPECT_EQ(b->GetPointer(), 500u);
    EXPECT_EQ(b->GetLowerBound(), 500u);
    EXPECT_EQ(b->GetUpperBound(), 999u);
    const std::string first(500, 'a'), second(500, 'b');
    // The second half is written first. If the clones shared one position, the halves would land
    // in the wrong places or be refused.
    EXPECT_EQ(b->Write(second.data(), 500), 500u);
    EXPECT_EQ(a->Write(first.data(), 500), 500u);
    // Writing through the clones must not move the position of the file they came from.
    EXPECT_EQ(file->GetPointer(), 0u);
    // The clone has used up its 500 bytes. The next byte belongs to the other clone's window, so
    // the write is refused although the file goes on.
    EXPECT_EQ(ThrownKind([&] { a->Write("x", 1); }), "OutOfBounds");
    b->Flush();
    EXPECT_NE(file->GetMonitor(), a->GetMonitor());
    EXPECT_EQ(testing::ReadFile(dir_ / "f"), first + second);
    EXPECT_EQ(ThrownKind([&] { file->Clone(10, 5); }), "OutOfBounds");
}

// A chunk is written in place where the file already covers it, else through a write cache;
// the size seen at the open stays what it was.
TEST_F(SharedFileTest, WindowsFollowTheSizeAndTheOpenedSizeStays) {
    dir_.Write("f", Pattern(1000));
    const auto file = Open("f");
    EXPECT_EQ(file->OpenedSize(), 1000u);
    // The last covered byte is 999, so this window fits exactly; the next one reaches 1000, and
    // that single missing byte is enough to choose the cache.
    const auto inside = file->CreateWindow(500, 999, 0);
    EXPECT_FALSE(std::dynamic_pointer_cast<SequentialWriteCache>(inside));
    const auto beyond = file->CreateWindow(500, 1000, 0);
    EXPECT_TRUE(std::dynamic_pointer_cast<SequentialWriteCache>(beyond));
    EXPECT_EQ(ThrownKind([&] { file->CreateWindow(10, 9, 0); }), "OutOfBounds");

    const std::string more(500, 'm');
    // The position may stand right at the end of an unbounded file, and writing there lengthens it
    // from 1000 to 1500 bytes.
    file->SetPointer(1000);
    EXPECT_EQ(file->Write(more.data(), more.size()), more.size());
    EXPECT_EQ(file->GetPointer(), 1500u);
    EXPECT_EQ(file->Size(), 1500u);
    EXPECT_EQ(file->OpenedSize(), 1000u);
    EXPECT_EQ(file->Clone()->OpenedSize(), 1500u);  // a clone asks the volume
    // The same window that needed a cache before now lies inside the file: the choice follows the
    // current size, not the one seen at the open.
    EXPECT_FALSE(std::dynamic_pointer_cast<SequentialWriteCache>(file->CreateWindow(500, 1000, 0)));
    EXPECT_EQ(testing::ReadFile(dir_ / "f"), Pattern(1000) + more);
}

TEST_F(SharedFileTest, MapsOnlyInsideTheFile) {
    dir_.Write("f", Pattern(5000));
    const auto file = Open("f");
    EXPECT_EQ(ThrownKind([&] { file->CreateMemoryMap(0, 4999); }), "none");
    EXPECT_EQ(ThrownKind([&] { file->CreateMemoryMap(4000, 4999); }), "none");
    // The last byte is at 4999. A window one byte longer is refused when the map is made, not at
    // the first touch.
    EXPECT_EQ(ThrownKind([&] { file->CreateMemoryMap(0, 5000); }), "InvalidMap");
    EXPECT_EQ(ThrownKind([&] { file->CreateMemoryMap(10, 9); }), "OutOfBounds");
    // The whole-file window of an unbounded file has no representable length.
    EXPECT_EQ(ThrownKind([&] { file->CreateMemoryMap(); }), "bad_alloc");
    const auto bounded = Open("f", OpenType::OpenExisting, 0, 4999);
    // Without arguments the map takes the file's own window, here 0..4999. The cast is needed
    // because char may be signed, and a negative value would not equal the unsigned byte.
    EXPECT_EQ(bounded->CreateMemoryMap()->ReadAll()[4999],
              static_cast<std::uint8_t>(Pattern(5000)[4999]));
}

TEST_F(SharedFileTest, TextRoundTrip) {
    // The lengths probe the 4096-byte block: nothing, part of a block, one and two full blocks,
    // and two blocks with 1809 bytes more.
    for (const std::size_t length : {0u, 10u, 4096u, 8192u, 10001u}) {
        SCOPED_TRACE(length);
        const std::string name = "text" + std::to_string(length);
        const std::string text = Pattern(length, 3);
        {
            // The inner scope drops the writer's file object before the file is opened again, so
            // the text is read back through a new object.
            const auto file = Open(name);
            EXPECT_TRUE(TextWriter::WriteStringToFile(*file, text));
        }
        const auto file = Open(name, OpenType::OpenExisting);
        std::stringstream stream;
        EXPECT_TRUE(TextReader::ReadToStringstream(*file, stream));
        EXPECT_EQ(stream.str(), text);
    }
    const auto narrow = Open("narrow", OpenType::OpenOrCreate, 0, 3);
    // Eight characters do not fit the four-byte window 0..3. The text helpers report this by
    // returning false, not by letting an exception out.
    EXPECT_FALSE(TextWriter::WriteStringToFile(*narrow, "too long"));
    std::stringstream stream;
    EXPECT_FALSE(TextReader::ReadToStringstream(*narrow, stream));
}

TEST_F(SharedFileTest, ReadOnlyFolderIsInaccessible) {
    fs::create_directories(dir_ / "locked");
    // The file must be in place before the folder loses its write permission on the next step.
    dir_.Write("locked/existing", "data");
    fs::permissions(dir_ / "locked", fs::perms(0555));
    fs::permissions(dir_ / "locked/existing", fs::perms(0444));
    // Another user must be able to pass through the temporary directory; otherwise the opens would
    // fail there and not at the locked folder or file.
    fs::permissions(dir_.Path(), fs::perms(0755));
    const auto attempt = [&](const std::string& relative, OpenType type) {
        // Giving up root cannot be undone, so it happens in a child and the runner keeps its
        // rights.
        return testing::RunInChild([&] {
            // Root passes every permission check; an unprivileged user does not.
            if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 97;
            const std::string kind = ThrownKind(
                [&] { filesystem_->OpenSharedFile(dir_ / "locked", relative, type, true); });
            return kind == "Inaccessible" ? 0 : 1;
        });
    };
    EXPECT_EQ(attempt("new", OpenType::OpenOrCreate), 0);
    EXPECT_EQ(attempt("existing", OpenType::OpenExisting), 0);
    EXPECT_EQ(dir_.Read("locked/existing"), "data");
}

}  // namespace
}  // namespace qrn::file
